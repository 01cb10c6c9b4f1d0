// brivet subcommands of the device's program store: upload, start, stop.
#include "commands.h"
#include "frame_text.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace brivet {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The program-service commands that the tool sends itself (the library keeps
// a started program's client id to itself).
constexpr unsigned char kCmdProgramStart = 0x94;
// Stop sends it with a body of one byte, the client id.
constexpr unsigned char kCmdProgramStop = 0x95;

// Responses from the program service during an upload: one per block (and
// per description and options command), counted for the progress bar.
std::atomic<uint64_t> g_programResponses{0};
// It has no parameter to carry state, hence the counter at namespace scope. The counter is atomic
// because the progress thread reads it while responses are being counted.
void OnProgramResponse() { ++g_programResponses; }

// An empty name means the local file's own name. The flags are independent: force goes to AddFile,
// executable into the file's description.
struct UploadArgs {
    std::string file, name, description;
    bool force = false, executable = false;
};

// A progress bar on the terminal: "[#########           ]  45%  1843200/4096000 bytes".
void DrawProgress(std::ostream& err, uint64_t done, uint64_t total) {
    // done must not exceed total, or the count of blanks would go negative and turn into a huge
    // size; Upload clamps it. An empty file shows as a full bar at 100%, which also avoids
    // dividing by zero. 1843200 of 4096000 gives 13 of 30 marks and 45%.
    constexpr int kWidth = 30;
    const int filled = total == 0 ? kWidth : static_cast<int>(done * kWidth / total);
    const unsigned percent = total == 0 ? 100u : static_cast<unsigned>(done * 100 / total);
    // The carriage return without a newline makes each call draw over the previous bar; the caller
    // ends the line.
    err << "\r[" << std::string(static_cast<size_t>(filled), '#') << std::string(static_cast<size_t>(kWidth - filled), ' ')
        << "] " << percent << "%  " << done << "/" << total << " bytes" << std::flush;
}

// Checks the local file and the name, copies the file if it needs another name, then lets AddFile
// do the transfer while an optional thread draws the progress from the counted responses.
int Upload(Tool& t, const UploadArgs& a) {
    std::error_code ec;
    const fs::path local(a.file);
    if (!fs::is_regular_file(local, ec))
        return t.FileError("cannot read " + a.file + ": " +
                           (ec ? ec.message() : fs::is_directory(local, ec) ? "Is a directory" : "not a regular file"));
    const uint64_t size = fs::file_size(local, ec);
    if (ec) return t.FileError("cannot read " + a.file + ": " + ec.message());
    const std::string name = a.name.empty() ? local.filename().string() : a.name;
    // The library would cut the name to the device's field: another file's name on the device.
    if (name.size() > zrFile::kNameField)
        return t.Usage("the name '" + name + "' has " + std::to_string(name.size()) +
                       " bytes, the device takes at most " + std::to_string(zrFile::kNameField) +
                       " (--name gives another)");
    // The library reads the file under its device name: another name is uploaded from a copy.
    fs::path folder = local.parent_path();
    std::optional<fs::path> scratch;
    if (name != local.filename().string()) {
        scratch = fs::temp_directory_path(ec) / ("brivet-upload-" + std::to_string(Clock::now().time_since_epoch().count()));
        if (ec || !fs::create_directories(*scratch, ec) || !fs::copy_file(local, *scratch / name, ec))
            return t.FileError("cannot copy " + a.file + " for the name " + name + (ec ? ": " + ec.message() : ""));
        folder = *scratch;
    }
    // From here on each return removes the scratch folder with its copy. Without a scratch folder
    // the destructor does nothing, and a failed removal does not change the result.
    struct Cleanup {
        std::optional<fs::path>& dir;
        ~Cleanup() {
            std::error_code ignored;
            if (dir) fs::remove_all(*dir, ignored);
        }
    } cleanup{scratch};
    zrFile file;
    // A bare file name has an empty parent path, which is passed as "." for the current folder.
    if (!file.SetName(name) || !file.SetPath(folder.empty() ? std::string(".") : folder.string()) ||
        !file.SetDescription(a.description) || !file.SetExecutable(a.executable))
        return t.Fail("describing " + name, file);
    int code = 0;
    if (!t.Open(&code)) return code;
    zrBrivet& s = t.Session();
    zrBrivetNode programs;
    programs.SetNodeType(zrNode::Programs);
    programs.SetNodeId(0);
    // Reset before the callback is registered, so that the bar starts from this upload's
    // responses.
    g_programResponses = 0;
    s.SetOnRx(OnProgramResponse, zrFrame::Response, programs);
    std::atomic<bool> done{false};
    std::thread bar;
    if (t.io().errIsTerminal) {
        // The thread uses locals by reference, so it has to be joined before Upload returns;
        // destroying a thread that is still joinable would also end the program.
        bar = std::thread([&] {
            while (!done) {
                // Every response after the description's stands for one block of the file.
                const uint64_t n = g_programResponses.load();
                // One response counts as no data yet, five as four blocks. The last block may be
                // partly filled, so the product is capped at the file size.
                DrawProgress(t.io().err, std::min<uint64_t>(size, n > 1 ? (n - 1) * zrFile::kUploadBlock : 0), size);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    const auto start = Clock::now();
    const bool ok = s.AddFile(&file, a.force ? 1 : 0);
    // Taken before the join, so that the wait for the drawing thread, up to about 100 ms, does not
    // count in the rate.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    done = true;
    if (bar.joinable()) {
        bar.join();
        // The thread may stop before it has drawn the last blocks, so success draws the full bar
        // once more. After a failure the bar stays where it was.
        if (ok) DrawProgress(t.io().err, size, size);
        t.io().err << "\n";
    }
    // Reported before the next call on the session, which might replace the status that AddFile
    // left.
    const int failed = ok ? kExitOk : t.Fail("uploading " + name, s);
    s.SetOnRx(nullptr, zrFrame::Response, programs);
    if (!ok) return failed;
    char rate[64];
    // 4096000 bytes in 2 s print as "2.00 s (2000.0 KiB/s)". A measured time of zero gives a rate
    // of 0.0 instead of a division by zero.
    std::snprintf(rate, sizeof rate, "%.2f s (%.1f KiB/s)", seconds, seconds > 0 ? size / 1024.0 / seconds : 0.0);
    t.io().out << "uploaded " << name << ": " << size << " bytes in " << rate << "\n";
    // Over a program the device held, an upload without --exec leaves a data file.
    if (a.force && !a.executable)
        t.io().err << "brivet: " << name << " is stored as a data file, not as a program: "
                   << "upload it with --exec for brivet start\n";
    return kExitOk;
}

// Both lengths are checked first, because the request has a fixed name field and a limited
// argument text. The answer's first byte is the client id that Stop later takes.
int Start(Tool& t, const std::string& name, const std::vector<std::string>& args) {
    if (name.size() > zrFile::kNameField) return t.Usage("program names have at most 32 bytes");
    std::string arguments;
    // Joined with single spaces and none in front: "-v" and "1" become "-v 1".
    for (const std::string& a : args) arguments += (arguments.empty() ? "" : " ") + a;
    if (arguments.size() > zrFile::kMaxArguments) return t.Usage("the arguments have more than 119 bytes");
    // The name in its 32-byte field, the arguments and their NUL.
    std::string text = name;
    // Padding with NULs puts the arguments at a fixed offset. A name of exactly 32 bytes fills the
    // field and has no NUL of its own.
    text.resize(zrFile::kNameField, '\0');
    text += arguments;
    // The extra byte takes in the string's terminating NUL. The name "app" with "-v 1" makes 32 +
    // 4 + 1 = 37 bytes.
    const std::vector<uint8_t> body(text.c_str(), text.c_str() + text.size() + 1);
    int code = 0;
    if (!t.Open(&code)) return code;
    std::vector<uint8_t> answer;
    // The device says only that it does not run it; what to do depends on why.
    const auto hint = [&name](unsigned int rc) -> std::string {
        if (rc == zrStatus::NoSuchJob)
            return "the device holds no file " + name + ": upload it with brivet upload FILE --exec";
        if (rc == zrStatus::InvalidParameter)
            return name + " is no program on the device (uploaded without --exec?): "
                          "upload it again with --exec --force";
        // Other codes get no advice.
        return {};
    };
    if (!t.Command(zrNode::Programs, kCmdProgramStart, body, "starting " + name, &answer, &code, hint)) return code;
    // An accepted command may still bring an empty answer, so this is checked before answer[0] is
    // read.
    if (answer.empty()) return t.Fail("starting " + name, zrStatus::InvalidMessage, "the answer has no client id");
    // Converted to unsigned because a uint8_t would be printed as a character.
    t.io().out << "started " << name << ": client " << unsigned{answer[0]} << "\n";
    return kExitOk;
}

// The option check has limited id to 1..255, so it fits the single body byte. The answer is
// collected but not read: success of the command is enough.
int Stop(Tool& t, unsigned id) {
    int code = 0;
    if (!t.Open(&code)) return code;
    std::vector<uint8_t> answer;
    if (!t.Command(zrNode::Programs, kCmdProgramStop, {static_cast<uint8_t>(id)}, "stopping client " + std::to_string(id),
                   &answer, &code))
        return code;
    t.io().out << "stopped client " << id << "\n";
    return kExitOk;
}

}  // namespace

void AddProgramCommands(CLI::App& app, Actions& actions) {
    auto [upload, uploadArgs] =
        AddCommand<UploadArgs>(app, actions, "upload", "upload a file to the device's program store", Upload);
    upload->add_option("FILE", uploadArgs->file, "local file")->required();
    upload->add_option("--name", uploadArgs->name, "name on the device (default: the file's name)");
    upload->add_option("--description", uploadArgs->description, "description kept with it");
    upload->add_flag("--force", uploadArgs->force, "upload even when the device holds it already");
    upload->add_flag("--exec", uploadArgs->executable, "mark it as a program that `start` can run");

    // Start takes the name and the arguments separately, so the action lambda unpacks this struct
    // for it.
    struct StartArgs {
        std::string name;
        std::vector<std::string> args;
    };
    auto [start, startArgs] = AddCommand<StartArgs>(app, actions, "start", "start an uploaded program; prints its client id",
                                                    [](Tool& t, const StartArgs& a) { return Start(t, a.name, a.args); });
    start->add_option("NAME", startArgs->name, "program name")->required();
    start->add_option("ARGS", startArgs->args, "arguments (after -- when they start with -)");

    auto clientId = std::make_shared<unsigned>(0);
    auto* stop = app.add_subcommand("stop", "stop a running program by its client id");
    stop->add_option("ID", *clientId, "client id that start printed")->required()->check(CLI::Range(1, 255));
    // The captured shared pointer keeps the number alive after this function returns, until the
    // action reads what parsing stored.
    actions[stop] = [clientId](Tool& t) { return Stop(t, *clientId); };
}

}  // namespace brivet
