/*
 * Turns the text of a resource script into the dialogs, strings and symbols of a ResourceScript.
 * ParseFile works in two passes: Tokenize cuts the text into tokens and carries out each #
 * directive as it meets it, then ParseTop reads the tokens statement by statement. Because the
 * first pass ends before the second begins, a name may be used above the line that defines it.
 * Included files run through a nested Parser that writes to the same result but adds only symbols.
 * Malformed input ends the whole parse with a std::runtime_error, so the caller gets a full result
 * or none.
 */
#include "framework/headless/rc_template.h"

#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fw {

// When several controls share an id, the first in template order is returned. The pointer refers
// to an element of controls, so it must not be kept across a change to that container.
const ControlTemplate* DialogTemplate::Find(int control_id) const {
    for (const auto& c : controls)
        if (c.id == control_id) return &c;
    return nullptr;
}

namespace {

enum class Tok { Word, Number, String, Comma, Bar, Newline };

// Newlines are tokens because a line end closes a statement; the line number is carried along for
// error messages.
struct Token {
    Tok type;
    std::string text;
    // Filled for Number tokens only. A Word keeps 0 here and gets its value from the symbol table
    // in Value().
    long number = 0;
    int line = 0;
};

// Being noreturn, it lets Value() end in a call to it without a return statement.
[[noreturn]] void Fail(const std::string& path, int line, const std::string& what) {
    throw std::runtime_error(path + ":" + std::to_string(line) + ": " + what);
}

// Binary mode leaves carriage returns in the text; Tokenize skips them between tokens like blanks.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The slash stays on the result so that a file name can be appended directly: "res/app.rc" gives
// "res/", and a bare "app.rc" gives an empty string.
std::string DirectoryOf(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Base 0 lets the prefix decide, so "0x10L" gives 16 and a leading 0 means octal. L and U suffixes
// are skipped; other trailing characters throw, as does a value too large for long. Both callers
// catch std::exception to turn that into their own handling.
long ParseNumber(const std::string& text) {
    std::size_t pos = 0;
    long v = std::stol(text, &pos, 0);
    while (pos < text.size() && (text[pos] == 'L' || text[pos] == 'l' || text[pos] == 'U' || text[pos] == 'u')) ++pos;
    if (pos != text.size()) throw std::invalid_argument(text);
    return v;
}

class Parser {
public:
    explicit Parser(ResourceScript& out) : out_(out) {}

    // The path is stored first because the statement methods name it in their errors.
    void ParseFile(const std::string& path, bool header_only) {
        path_ = path;
        const std::string src = ReadFile(path);
        std::vector<Token> toks;
        Tokenize(src, path, header_only, toks);
        // For a header the work is already done: Directive filled the symbols while Tokenize ran,
        // and the tokens hold nothing but newlines.
        if (header_only) return;
        toks_ = std::move(toks);
        pos_ = 0;
        ParseTop();
    }

private:
    void Tokenize(const std::string& s, const std::string& path, bool header_only, std::vector<Token>& toks) {
        int line = 1;
        std::size_t i = 0;
        // Stays true while only blanks or comments have been seen on the line, which is what lets
        // an indented # still count as a directive.
        bool line_start = true;
        while (i < s.size()) {
            const char c = s[i];
            if (c == '\n') {
                toks.push_back({Tok::Newline, "", 0, line});
                ++line;
                ++i;
                line_start = true;
                continue;
            }
            if (c == ' ' || c == '\t' || c == '\r') {
                ++i;
                continue;
            }
            if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
                while (i < s.size() && s[i] != '\n') ++i;
                continue;
            }
            if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
                i += 2;
                while (i + 1 < s.size() && !(s[i] == '*' && s[i + 1] == '/')) {
                    // Lines inside a block comment are counted but give no Newline token, so a
                    // comment spanning lines does not end the statement around it.
                    if (s[i] == '\n') ++line;
                    ++i;
                }
                i += 2;
                continue;
            }
            if (c == '#' && line_start) {
                std::size_t end = s.find('\n', i);
                if (end == std::string::npos) end = s.size();
                Directive(s.substr(i, end - i), path, line);
                // Stops on the newline itself, not after it, so the main loop still emits the
                // token, counts the line and resets line_start.
                i = end;
                continue;
            }
            line_start = false;
            // Stepping over one character at a time keeps C++ declarations in a header away from
            // the token rules below, which would reject characters such as a semicolon.
            if (header_only) {  // headers contribute their #defines only
                ++i;
                continue;
            }
            if (c == '"') {
                std::string text;
                ++i;
                for (;;) {
                    if (i >= s.size()) Fail(path, line, "unterminated string");
                    if (s[i] == '"') {
                        // A doubled quote stands for one quote inside the string: "say ""hi""" is
                        // read as say "hi".
                        if (i + 1 < s.size() && s[i + 1] == '"') {
                            text += '"';
                            i += 2;
                            continue;
                        }
                        ++i;
                        break;
                    }
                    // Exactly two hex digits make one byte, so \x41B is the letter A followed by a
                    // plain B. The casts are needed because isxdigit must not be given a negative
                    // char.
                    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' &&
                        std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
                        std::isxdigit(static_cast<unsigned char>(s[i + 3]))) {
                        text += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
                        i += 4;
                        continue;
                    }
                    // An escape without a meaning of its own yields the character after the
                    // backslash. Taking both characters at once also means that an escaped quote
                    // never reaches the end-of-string test above.
                    if (s[i] == '\\' && i + 1 < s.size()) {
                        const char e = s[i + 1];
                        text += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
                        i += 2;
                        continue;
                    }
                    text += s[i++];
                }
                toks.push_back({Tok::String, text, 0, line});
                continue;
            }
            if (c == ',') {
                toks.push_back({Tok::Comma, ",", 0, line});
                ++i;
                continue;
            }
            if (c == '|') {
                toks.push_back({Tok::Bar, "|", 0, line});
                ++i;
                continue;
            }
            // A minus sign belongs to the number only when a digit follows directly; there is no
            // token for a minus by itself.
            if (std::isdigit(static_cast<unsigned char>(c)) ||
                (c == '-' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
                // Letters are taken in too, so hex digits and suffixes stay with the number and
                // ParseNumber judges the whole run: 0x10L is one token, while 12ab fails as a bad
                // number.
                std::size_t j = i + 1;
                while (j < s.size() && std::isalnum(static_cast<unsigned char>(s[j]))) ++j;
                const std::string text = s.substr(i, j - i);
                long v = 0;
                try {
                    v = ParseNumber(text);
                } catch (const std::exception&) {
                    Fail(path, line, "bad number " + text);
                }
                toks.push_back({Tok::Number, text, v, line});
                i = j;
                continue;
            }
            if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
                std::size_t j = i + 1;
                while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
                toks.push_back({Tok::Word, s.substr(i, j - i), 0, line});
                i = j;
                continue;
            }
            Fail(path, line, std::string("unexpected character '") + c + "'");
        }
        toks.push_back({Tok::Newline, "", 0, line});
    }

    // Reads the line by words, so "# define" with a blank works and a comment after the value is
    // ignored. A directive not listed here, #ifdef for instance, stops the parse.
    void Directive(const std::string& text, const std::string& path, int line) {
        std::istringstream in(text.substr(1));
        std::string word;
        in >> word;
        if (word == "define") {
            std::string name, value;
            in >> name >> value;
            // Peels nested parentheses, so ((100)) becomes 100. Only the first word after the name
            // is read: (100 + 1) arrives as "(100", is no number and defines nothing.
            while (value.size() >= 2 && value.front() == '(' && value.back() == ')')
                value = value.substr(1, value.size() - 2);
            if (value.empty()) return;
            try {
                out_.symbols[name] = ParseNumber(value);
            } catch (const std::exception&) {
                // A value that names a known symbol is copied now: after A is defined as 5,
                // defining B as A stores 5, and a later change of A leaves B alone. An unknown
                // name is dropped silently, since many macros are not numbers; the error comes
                // only if a statement uses it as one.
                auto it = out_.symbols.find(value);
                if (it != out_.symbols.end()) out_.symbols[name] = it->second;
            }
        } else if (word == "include") {
            std::string rest;
            std::getline(in, rest);
            const auto q1 = rest.find('"');
            if (q1 == std::string::npos) return;  // system headers: nothing of ours
            const auto q2 = rest.find('"', q1 + 1);
            const std::string saved = path_;
            // The name is resolved against the directory of the including file. The nested parser
            // has its own tokens and position, so this one is undisturbed, and includes within the
            // header are followed in the same way.
            Parser(out_).ParseFile(DirectoryOf(path) + rest.substr(q1 + 1, q2 - q1 - 1), true);
            path_ = saved;
        } else if (word == "pragma" || word == "undef" || word == "error") {
        } else {
            Fail(path, line, "unsupported directive #" + word);
        }
    }

    // ---- statements
    bool AtEnd() const { return pos_ >= toks_.size(); }
    // Valid only while AtEnd() is false.
    const Token& Peek() const { return toks_[pos_]; }

    void SkipNewlines() {
        while (!AtEnd() && Peek().type == Tok::Newline) ++pos_;
    }

    // The tokens of one statement: up to a line end that does not follow a ',' or '|'.
    std::vector<Token> Statement() {
        std::vector<Token> st;
        // With leading newlines gone, the first token read always belongs to the statement, so an
        // empty result means that the tokens have run out.
        SkipNewlines();
        while (!AtEnd()) {
            const Token& t = toks_[pos_++];
            if (t.type == Tok::Newline) {
                // Lets a control run over several lines: a line ending in "10," and a next line
                // "20, 30, 40" form one statement.
                if (!st.empty() && (st.back().type == Tok::Comma || st.back().type == Tok::Bar)) continue;
                break;
            }
            st.push_back(t);
        }
        return st;
    }

    // Accepts a literal or a symbol; a string or an undefined name is an error that shows the
    // offending text.
    long Value(const Token& t) const {
        if (t.type == Tok::Number) return t.number;
        if (t.type == Tok::Word) {
            auto it = out_.symbols.find(t.text);
            if (it != out_.symbols.end()) return it->second;
        }
        Fail(path_, t.line, "not a number: " + t.text);
    }

    // Splits statement tokens (after the first `skip`) into comma-separated arguments.
    static std::vector<std::vector<Token>> Args(const std::vector<Token>& st, std::size_t skip) {
        std::vector<std::vector<Token>> args(1);
        for (std::size_t i = skip; i < st.size(); ++i) {
            if (st[i].type == Tok::Comma)
                args.emplace_back();
            else
                args.back().push_back(st[i]);
        }
        // No tokens at all means no arguments, not one empty argument. Empty places between commas
        // do stay, so "1,,2" gives three arguments and later ones keep their index.
        if (args.size() == 1 && args[0].empty()) args.clear();
        return args;
    }

    // WS_CHILD | NOT WS_VISIBLE | WS_TABSTOP gives WS_CHILD and WS_TABSTOP. Bars and numeric
    // styles are passed over, so a style written as a number leaves no trace in the set.
    static std::set<std::string> Names(const std::vector<Token>& expr) {
        std::set<std::string> names;
        for (std::size_t i = 0; i < expr.size(); ++i) {
            if (expr[i].type != Tok::Word) continue;
            if (expr[i].text == "NOT") {
                ++i;  // the style after NOT is removed, not set
                continue;
            }
            names.insert(expr[i].text);
        }
        return names;
    }

    long Single(const std::vector<Token>& arg) const {
        if (arg.size() != 1) Fail(path_, arg.empty() ? 0 : arg[0].line, "expected one value");
        return Value(arg[0]);
    }

    void ParseTop() {
        while (true) {
            SkipNewlines();
            if (AtEnd()) return;
            std::vector<Token> st = Statement();
            if (st.empty()) continue;
            // LANGUAGE and STRINGTABLE begin with their keyword and so must be handled before the
            // general form, where the first token is the resource's id and the second its type.
            if (st[0].type == Tok::Word && (st[0].text == "LANGUAGE")) continue;
            if (st[0].type == Tok::Word && st[0].text == "STRINGTABLE") {
                ParseStringTable();
                continue;
            }
            if (st.size() < 2) Fail(path_, st[0].line, "unexpected statement");
            const std::string& type = st[1].text;
            if (type == "DIALOGEX" || type == "DIALOG") {
                ParseDialog(st);
            } else if (type == "VERSIONINFO" || type == "MENU" || type == "MENUEX" || type == "ACCELERATORS") {
                // The body has to be consumed here, or its lines would be read as top-level
                // statements.
                SkipBlock();
            } else {
                // ICON, BITMAP, manifests and other single-line resources: nothing for the dialogs
            }
        }
    }

    void ExpectBegin() {
        std::vector<Token> st = Statement();
        if (st.size() != 1 || st[0].type != Tok::Word || (st[0].text != "BEGIN" && st[0].text != "{"))
            Fail(path_, st.empty() ? 0 : st[0].line, "expected BEGIN");
    }

    static bool IsEnd(const std::vector<Token>& st) {
        return st.size() == 1 && st[0].type == Tok::Word && st[0].text == "END";
    }

    void SkipBlock() {
        // Lines ahead of the first BEGIN, such as the version fields, pass by at depth 0. Two
        // nested blocks count 1, 2, 1, 0, and the END that reaches 0 finishes. The && in the test
        // lowers depth only on an END.
        int depth = 0;
        while (!AtEnd()) {
            std::vector<Token> st = Statement();
            if (st.empty()) continue;
            if (st[0].type == Tok::Word && st[0].text == "BEGIN") ++depth;
            if (IsEnd(st) && --depth == 0) return;
        }
    }

    void ParseStringTable() {
        ExpectBegin();
        while (!AtEnd()) {
            std::vector<Token> st = Statement();
            if (st.empty()) continue;
            if (IsEnd(st)) return;
            std::size_t k = 0;
            const long id = Value(st[k++]);
            // The comma between id and text is optional. An id that occurs again replaces the
            // earlier text.
            if (k < st.size() && st[k].type == Tok::Comma) ++k;
            if (k >= st.size() || st[k].type != Tok::String) Fail(path_, st[0].line, "string table entry");
            out_.strings[static_cast<unsigned>(id)] = st[k].text;
        }
    }

    void ParseDialog(const std::vector<Token>& head) {
        DialogTemplate d;
        d.id = static_cast<unsigned>(Value(head[0]));
        // Skips the id and the type: "IDD_A DIALOGEX 0, 0, 186, 95" leaves the four arguments 0,
        // 0, 186 and 95.
        auto box = Args(head, 2);
        if (box.size() < 4) Fail(path_, head[0].line, "dialog needs x, y, cx, cy");
        d.x = static_cast<int>(Single(box[0]));
        d.y = static_cast<int>(Single(box[1]));
        d.cx = static_cast<int>(Single(box[2]));
        d.cy = static_cast<int>(Single(box[3]));
        for (;;) {
            std::vector<Token> st = Statement();
            if (st.empty()) continue;
            const std::string& w = st[0].text;
            if (w == "BEGIN") break;
            if (w == "STYLE") {
                d.styles = Names(std::vector<Token>(st.begin() + 1, st.end()));
            } else if (w == "EXSTYLE") {
                d.ex_styles = Names(std::vector<Token>(st.begin() + 1, st.end()));
            } else if (w == "CAPTION") {
                if (st.size() != 2 || st[1].type != Tok::String) Fail(path_, st[0].line, "CAPTION");
                d.caption = st[1].text;
            } else if (w == "FONT") {
                auto a = Args(st, 1);
                // Only size and face are kept; weight, italic and character set may follow and are
                // ignored.
                if (a.size() < 2 || a[1].size() != 1) Fail(path_, st[0].line, "FONT");
                d.font_size = static_cast<int>(Single(a[0]));
                d.font_face = a[1][0].text;
            } else if (w == "LANGUAGE" || w == "CLASS" || w == "MENU") {
            } else {
                Fail(path_, st[0].line, "unexpected dialog option " + w);
            }
        }
        for (;;) {
            // Must come before Statement(), which returns nothing once the tokens are used up;
            // without this test a script cut short would loop here forever.
            if (AtEnd()) Fail(path_, head[0].line, "dialog without END");
            std::vector<Token> st = Statement();
            if (st.empty()) continue;
            if (IsEnd(st)) break;
            d.controls.push_back(ParseControl(st));
        }
        // Stored only once END has been seen; a later dialog with the same id replaces this one.
        // std::move is only a cast, so d.id is still intact when it is used as the key.
        out_.dialogs[d.id] = std::move(d);
    }

    // Statements come in three layouts: text first, then id and geometry; id and geometry without
    // text, for EDITTEXT and COMBOBOX; and CONTROL, which puts class and style before the
    // geometry. For example, DEFPUSHBUTTON "OK",IDOK,129,7,50,14 has six arguments and gives id 1,
    // x 129 and cy 14.
    ControlTemplate ParseControl(const std::vector<Token>& st) {
        ControlTemplate c;
        c.statement = st[0].text;
        auto a = Args(st, 1);
        const int line = st[0].line;
        // Returns the token's text whatever its type, so a number or symbol in the text position
        // is kept as written, not resolved.
        auto text_of = [&](const std::vector<Token>& arg) {
            if (arg.size() != 1) Fail(path_, line, "control text");
            return arg[0].text;
        };
        // from is the index of x; y, cx and cy must follow it directly.
        auto geometry = [&](std::size_t from) {
            if (a.size() < from + 4) Fail(path_, line, "control geometry");
            c.x = static_cast<int>(Single(a[from]));
            c.y = static_cast<int>(Single(a[from + 1]));
            c.cx = static_cast<int>(Single(a[from + 2]));
            c.cy = static_cast<int>(Single(a[from + 3]));
        };
        const std::string& s = c.statement;
        if (s == "LTEXT" || s == "RTEXT" || s == "CTEXT" || s == "PUSHBUTTON" || s == "DEFPUSHBUTTON" ||
            s == "GROUPBOX" || s == "AUTOCHECKBOX" || s == "CHECKBOX" || s == "AUTORADIOBUTTON" ||
            s == "RADIOBUTTON") {
            if (a.size() < 6) Fail(path_, line, s + " needs text, id, x, y, cx, cy");
            c.text = text_of(a[0]);
            c.id = static_cast<int>(Single(a[1]));
            geometry(2);
            // The optional style is assigned before the implied styles are inserted below; the
            // other order would wipe them out.
            if (a.size() > 6) c.styles = Names(a[6]);
            // Among the statements of this branch, only LTEXT, RTEXT and CTEXT have T as their
            // second letter.
            if (s[1] == 'T' || s == "CTEXT") c.kind = ControlKind::Static;
            if (s == "PUSHBUTTON") c.kind = ControlKind::PushButton;
            if (s == "DEFPUSHBUTTON") {
                c.kind = ControlKind::PushButton;
                // The style named by the keyword is put in the set, so a button looks the same
                // whether it was written this way or as a CONTROL with the style spelled out. The
                // automatic and manual check boxes below share one kind and differ only by such a
                // style.
                c.styles.insert("BS_DEFPUSHBUTTON");
            }
            if (s == "GROUPBOX") c.kind = ControlKind::GroupBox;
            if (s == "AUTOCHECKBOX") c.styles.insert("BS_AUTOCHECKBOX");
            if (s == "AUTOCHECKBOX" || s == "CHECKBOX") c.kind = ControlKind::CheckBox;
            if (s == "AUTORADIOBUTTON") c.styles.insert("BS_AUTORADIOBUTTON");
            if (s == "AUTORADIOBUTTON" || s == "RADIOBUTTON") c.kind = ControlKind::RadioButton;
        } else if (s == "EDITTEXT" || s == "COMBOBOX") {
            if (a.size() < 5) Fail(path_, line, s + " needs id, x, y, cx, cy");
            c.id = static_cast<int>(Single(a[0]));
            geometry(1);
            if (a.size() > 5) c.styles = Names(a[5]);
            c.kind = s == "EDITTEXT" ? ControlKind::Edit : ControlKind::ComboBox;
        } else if (s == "CONTROL") {
            if (a.size() < 8) Fail(path_, line, "CONTROL needs text, id, class, style, x, y, cx, cy");
            c.text = text_of(a[0]);
            c.id = static_cast<int>(Single(a[1]));
            const std::string cls = text_of(a[2]);
            c.styles = Names(a[3]);
            geometry(4);
            // For a CONTROL the class alone does not settle the kind: a Button may be any of four,
            // chosen by style, so the styles had to be read first. A class not listed here leaves
            // the kind as constructed.
            if (cls == "Button") {
                if (c.Has("BS_AUTOCHECKBOX") || c.Has("BS_CHECKBOX"))
                    c.kind = ControlKind::CheckBox;
                else if (c.Has("BS_AUTORADIOBUTTON") || c.Has("BS_RADIOBUTTON"))
                    c.kind = ControlKind::RadioButton;
                else if (c.Has("BS_GROUPBOX"))
                    c.kind = ControlKind::GroupBox;
                else
                    c.kind = ControlKind::PushButton;
            } else if (cls == "Static") {
                c.kind = c.Has("SS_BITMAP") ? ControlKind::Bitmap : ControlKind::Static;
            } else if (cls == "Edit") {
                c.kind = ControlKind::Edit;
            } else if (cls == "ComboBox") {
                c.kind = ControlKind::ComboBox;
            }
        } else {
            Fail(path_, line, "unsupported control statement " + s);
        }
        return c;
    }

    // Shared with the nested parsers for included files, which is how their symbols reach this
    // one.
    ResourceScript& out_;
    std::string path_;
    std::vector<Token> toks_;
    std::size_t pos_ = 0;
};

}  // namespace

// The two ids are entered before parsing so that a #define which refers to them resolves, and so
// that a definition in the script itself takes precedence.
ResourceScript ParseResourceScript(const std::string& path) {
    ResourceScript out;
    out.symbols["IDOK"] = 1;  // the standard ids come from the window system's headers
    out.symbols["IDCANCEL"] = 2;
    Parser(out).ParseFile(path, false);
    return out;
}

}  // namespace fw
