/*
 * Keeps the registry as a tree of nodes, so code written against Registry runs without touching
 * the real one. Calls that take a handle first go through Resolve to get its node, and Walk then
 * follows a backslash path from there; the set-up and inspection calls start at root_ and need no
 * handle. Nodes are shared between their parent and the handle table, so a deleted key's node
 * lives on while a handle to it is open. Failures of the Registry calls come back as Windows error
 * codes.
 */
#include "memory_registry.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace config {
namespace {

std::string Lower(std::string text) {
    for (char& c : text) {
        // The inner cast matters where char is signed: a byte above 0x7F would reach tolower as a
        // negative number, which is undefined.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Empty parts are dropped, so leading, trailing and doubled backslashes make no difference. An
// empty path gives no parts, which Walk takes to mean the starting node itself.
std::vector<std::string> SplitPath(const std::string& path) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : path) {
        if (c == '\\') {
            if (!part.empty()) {
                parts.push_back(part);
            }
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) {
        parts.push_back(part);
    }
    return parts;
}

}  // namespace

// One key. DenyAccess sets denied, and DeleteKey sets deleted when it unlinks the node from its
// parent.
struct MemoryRegistry::Node {
    std::string name;
    // Lower-case name -> child; std::map gives the registry's name order.
    std::map<std::string, std::shared_ptr<Node>> children;
    std::vector<std::pair<std::string, Value>> values;
    bool deleted = false;
    bool denied = false;

    // The pointer leads into values and is valid only until that vector grows, so callers use it
    // at once. Stored names keep their spelling; both sides are lowered just for the comparison.
    std::pair<std::string, Value>* FindValue(const std::string& valueName) {
        const std::string wanted = Lower(valueName);
        for (auto& entry : values) {
            if (Lower(entry.first) == wanted) {
                return &entry;
            }
        }
        return nullptr;
    }
};

std::vector<std::uint8_t> TextData(const std::string& text) {
    std::vector<std::uint8_t> data(text.begin(), text.end());
    data.push_back(0);
    return data;
}

std::vector<std::uint8_t> DwordData(std::uint32_t number) {
    // Each cast keeps the low eight bits after its shift, so 0x12345678 becomes 78 56 34 12
    // whatever the host's byte order.
    return {static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
            static_cast<std::uint8_t>(number >> 16), static_cast<std::uint8_t>(number >> 24)};
}

MemoryRegistry::MemoryRegistry() : root_(std::make_shared<Node>()) {
    root_->name = "HKEY_LOCAL_MACHINE";
    AddKey("Software");
}

MemoryRegistry::~MemoryRegistry() = default;

// Writes *error only when it returns null; callers preset it to kErrorSuccess.
std::shared_ptr<MemoryRegistry::Node> MemoryRegistry::Resolve(RegKey key, long* error) const {
    if (key == kLocalMachine) {
        return root_;
    }
    const auto it = handles_.find(static_cast<std::uintptr_t>(key));
    if (it == handles_.end()) {
        *error = kErrorInvalidHandle;
        return nullptr;
    }
    // A handle stays in the table after its key is deleted, until CloseKey, which is how a deleted
    // key is told apart from an unknown handle.
    if (it->second->deleted) {
        *error = kErrorKeyDeleted;
        return nullptr;
    }
    return it->second;
}

// Without create, the first missing part ends the walk with null. The denied flag is not looked at
// here: callers test it on the node they reach, so a denied key in the middle of a path does not
// block the keys below it.
std::shared_ptr<MemoryRegistry::Node> MemoryRegistry::Walk(const std::shared_ptr<Node>& from,
                                                           const std::string& path, bool create) const {
    std::shared_ptr<Node> node = from;
    for (const std::string& part : SplitPath(path)) {
        auto& children = node->children;
        const auto it = children.find(Lower(part));
        if (it != children.end()) {
            node = it->second;
        } else if (create) {
            auto child = std::make_shared<Node>();
            child->name = part;
            children.emplace(Lower(part), child);
            node = child;
        } else {
            return nullptr;
        }
    }
    return node;
}

RegKey MemoryRegistry::NewHandle(std::shared_ptr<Node> node) {
    const std::uintptr_t handle = nextHandle_;
    // Handles run 0x100, 0x104, 0x108 and so on. As multiples of 4 they cannot equal
    // kLocalMachine, and a closed number is not handed out again, so a stale handle gives
    // kErrorInvalidHandle.
    nextHandle_ += 4;
    handles_.emplace(handle, std::move(node));
    return static_cast<RegKey>(handle);
}

// Each success adds a new handle, even for a key that is already open, and each needs its own
// CloseKey. A null or empty subKey opens the parent again. *result is left untouched on failure.
long MemoryRegistry::OpenKey(RegKey parent, const char* subKey, RegKey* result) {
    long error = kErrorSuccess;
    auto from = Resolve(parent, &error);
    if (!from) {
        return error;
    }
    auto node = Walk(from, subKey ? subKey : "", false);
    if (!node) {
        return kErrorFileNotFound;
    }
    if (node->denied) {
        return kErrorAccessDenied;
    }
    *result = NewHandle(node);
    return kErrorSuccess;
}

long MemoryRegistry::CreateKey(RegKey parent, const char* subKey, RegKey* result) {
    long error = kErrorSuccess;
    auto from = Resolve(parent, &error);
    if (!from) {
        return error;
    }
    // Looks without creating first, so that a denied key is refused before anything in the tree
    // changes.
    auto existing = Walk(from, subKey ? subKey : "", false);
    if (existing && existing->denied) {
        return kErrorAccessDenied;
    }
    *result = NewHandle(existing ? existing : Walk(from, subKey ? subKey : "", true));
    return kErrorSuccess;
}

long MemoryRegistry::EnumKey(RegKey key, std::uint32_t index, char* name, std::uint32_t capacity) {
    long error = kErrorSuccess;
    auto node = Resolve(key, &error);
    if (!node) {
        return error;
    }
    if (index >= node->children.size()) {
        return kErrorNoMoreItems;
    }
    // The index is a position in the order of lower-case names, so deleting a key moves the later
    // ones down by one.
    auto it = node->children.begin();
    std::advance(it, index);
    const std::string& childName = it->second->name;
    // The extra byte is for the terminating zero: a name of 7 letters needs a capacity of 8.
    if (childName.size() + 1 > capacity) {
        return kErrorMoreData;
    }
    std::memcpy(name, childName.c_str(), childName.size() + 1);
    return kErrorSuccess;
}

long MemoryRegistry::QueryValue(RegKey key, const char* name, std::uint32_t* type, std::uint8_t* data,
                                std::uint32_t* size) {
    long error = kErrorSuccess;
    auto node = Resolve(key, &error);
    if (!node) {
        return error;
    }
    auto* value = node->FindValue(name ? name : "");
    if (value == nullptr) {
        return kErrorFileNotFound;
    }
    const auto& stored = value->second.data;
    if (type != nullptr) {
        *type = value->second.type;
    }
    // With no size there is no bound for a copy, so data without size is refused, while a call
    // with neither just tests that the value exists.
    if (size == nullptr) {
        return data == nullptr ? kErrorSuccess : 87L;  // ERROR_INVALID_PARAMETER
    }
    // The needed length is reported on refusal too: for 8 stored bytes and *size 7, nothing is
    // copied and *size becomes 8. With null data the call only asks for the length.
    if (data != nullptr && *size < stored.size()) {
        *size = static_cast<std::uint32_t>(stored.size());
        return kErrorMoreData;
    }
    if (data != nullptr && !stored.empty()) {
        std::memcpy(data, stored.data(), stored.size());
    }
    *size = static_cast<std::uint32_t>(stored.size());
    return kErrorSuccess;
}

long MemoryRegistry::SetValue(RegKey key, const char* name, std::uint32_t type, const std::uint8_t* data,
                              std::uint32_t size) {
    long error = kErrorSuccess;
    auto node = Resolve(key, &error);
    if (!node) {
        return error;
    }
    const std::string valueName = name ? name : "";
    Value value{type, std::vector<std::uint8_t>(data, data + size)};
    // Replacing a value keeps its place and the spelling of its first name.
    if (auto* existing = node->FindValue(valueName)) {
        existing->second = std::move(value);
    } else {
        node->values.emplace_back(valueName, std::move(value));
    }
    // Logs the caller's spelling, once per write, so repeated writes of one value show up
    // repeatedly.
    writes.push_back(valueName);
    return kErrorSuccess;
}

long MemoryRegistry::DeleteKey(RegKey key, const char* subKey) {
    long error = kErrorSuccess;
    auto from = Resolve(key, &error);
    if (!from) {
        return error;
    }
    const auto parts = SplitPath(subKey ? subKey : "");
    // An empty path would mean the key itself, and a node holds no link to the parent it would
    // have to be removed from.
    if (parts.empty()) {
        return kErrorAccessDenied;
    }
    // For "Software\A" the parent path is "Software\", whose last backslash Walk ignores. A single
    // part leaves it empty, so the parent is the starting key.
    std::string parentPath;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        parentPath += parts[i] + "\\";
    }
    auto parent = Walk(from, parentPath, false);
    auto node = parent ? Walk(parent, parts.back(), false) : nullptr;
    if (!node) {
        return kErrorFileNotFound;
    }
    if (node->denied || !node->children.empty()) {
        return kErrorAccessDenied;
    }
    // Open handles still share this node, and the flag makes Resolve answer kErrorKeyDeleted for
    // them. A key created later under the same name is a new node, so the old handles stay dead.
    node->deleted = true;
    parent->children.erase(Lower(parts.back()));
    return kErrorSuccess;
}

long MemoryRegistry::CloseKey(RegKey key) {
    if (key == kLocalMachine) {
        return kErrorSuccess;
    }
    return handles_.erase(static_cast<std::uintptr_t>(key)) == 1 ? kErrorSuccess : kErrorInvalidHandle;
}

void MemoryRegistry::AddKey(const std::string& path) { Walk(root_, path, true); }

// Writes straight into the tree, creating missing keys. It ignores denied and adds nothing to
// writes, so that list shows only what the code under test wrote.
void MemoryRegistry::PutRaw(const std::string& path, const std::string& name, std::uint32_t type,
                            std::vector<std::uint8_t> data) {
    auto node = Walk(root_, path, true);
    Value value{type, std::move(data)};
    if (auto* existing = node->FindValue(name)) {
        existing->second = std::move(value);
    } else {
        node->values.emplace_back(name, std::move(value));
    }
}

void MemoryRegistry::PutText(const std::string& path, const std::string& name, const std::string& text) {
    PutRaw(path, name, kRegSz, TextData(text));
}

void MemoryRegistry::PutDword(const std::string& path, const std::string& name, std::uint32_t number) {
    PutRaw(path, name, kRegDword, DwordData(number));
}

// Creates the key when it is missing, because the flag needs a node to sit on.
void MemoryRegistry::DenyAccess(const std::string& path) { Walk(root_, path, true)->denied = true; }

bool MemoryRegistry::HasKey(const std::string& path) const { return Walk(root_, path, false) != nullptr; }

std::vector<std::string> MemoryRegistry::Subkeys(const std::string& path) const {
    std::vector<std::string> names;
    if (auto node = Walk(root_, path, false)) {
        for (const auto& child : node->children) {
            names.push_back(child.second->name);
        }
    }
    return names;
}

MemoryRegistry::ValueSet MemoryRegistry::Values(const std::string& path) const {
    ValueSet set;
    if (auto node = Walk(root_, path, false)) {
        for (const auto& entry : node->values) {
            // The result is sorted by exact name, so the creation order of the values is lost
            // here.
            set.emplace(entry.first, entry.second);
        }
    }
    return set;
}

// Returns a copy; a missing key and a missing value both give nullopt.
std::optional<MemoryRegistry::Value> MemoryRegistry::GetValue(const std::string& path,
                                                              const std::string& name) const {
    auto node = Walk(root_, path, false);
    if (!node) {
        return std::nullopt;
    }
    if (auto* value = node->FindValue(name)) {
        return value->second;
    }
    return std::nullopt;
}

}  // namespace config
