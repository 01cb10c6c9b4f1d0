// Reads dialog templates and string tables from a resource script, so that the headless back end
// builds its windows from the very script that the Windows program is linked with.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace fw {

enum class ControlKind { Static, Bitmap, Edit, PushButton, CheckBox, RadioButton, GroupBox, ComboBox, Other };

struct ControlTemplate {
    ControlKind kind = ControlKind::Other;
    std::string statement;  // LTEXT, EDITTEXT, CONTROL, ...
    std::string text;       // label, or the resource name of a picture
    int id = -1;
    int x = 0, y = 0, cx = 0, cy = 0;
    std::set<std::string> styles;  // style names as written (BS_AUTOCHECKBOX, ES_READONLY, WS_DISABLED, ...)
    bool Has(const std::string& style) const { return styles.count(style) != 0; }
};

struct DialogTemplate {
    unsigned id = 0;
    int x = 0, y = 0, cx = 0, cy = 0;
    std::string caption;
    std::string font_face;
    int font_size = 0;
    std::set<std::string> styles;
    std::set<std::string> ex_styles;
    std::vector<ControlTemplate> controls;
    const ControlTemplate* Find(int id) const;
};

struct ResourceScript {
    std::map<unsigned, DialogTemplate> dialogs;
    std::map<unsigned, std::string> strings;
    std::map<std::string, long> symbols;  // #define NAME value, from the script and the headers it includes
};

// Parses the script at path (and the local headers it #includes). Throws std::runtime_error with the
// line on anything it does not understand.
ResourceScript ParseResourceScript(const std::string& path);

}  // namespace fw
