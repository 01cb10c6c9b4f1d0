#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../registry.h"

// A registry held in memory for tests: one HKEY_LOCAL_MACHINE tree with key and
// value names compared without regard to letter case, subkeys enumerated in
// name order, values kept in creation order, open handles tracked.
namespace config {

class MemoryRegistry : public Registry {
public:
    struct Value {
        std::uint32_t type = 0;
        std::vector<std::uint8_t> data;
        bool operator==(const Value&) const = default;
    };
    // Value name (as first written) -> value.
    using ValueSet = std::map<std::string, Value>;

    MemoryRegistry();
    ~MemoryRegistry() override;

    long OpenKey(RegKey parent, const char* subKey, RegKey* result) override;
    long CreateKey(RegKey parent, const char* subKey, RegKey* result) override;
    long EnumKey(RegKey key, std::uint32_t index, char* name, std::uint32_t capacity) override;
    long QueryValue(RegKey key, const char* name, std::uint32_t* type, std::uint8_t* data,
                    std::uint32_t* size) override;
    long SetValue(RegKey key, const char* name, std::uint32_t type, const std::uint8_t* data,
                  std::uint32_t size) override;
    long DeleteKey(RegKey key, const char* subKey) override;
    long CloseKey(RegKey key) override;

    // Set-up and inspection by path below HKEY_LOCAL_MACHINE ("Software\\...").
    void AddKey(const std::string& path);
    void PutText(const std::string& path, const std::string& name, const std::string& text);
    void PutDword(const std::string& path, const std::string& name, std::uint32_t number);
    void PutRaw(const std::string& path, const std::string& name, std::uint32_t type,
                std::vector<std::uint8_t> data);
    // Opening (or creating, or deleting) the key at path is refused with access denied.
    void DenyAccess(const std::string& path);

    bool HasKey(const std::string& path) const;
    std::vector<std::string> Subkeys(const std::string& path) const;
    // Every value of the key; empty when the key is missing.
    ValueSet Values(const std::string& path) const;
    std::optional<Value> GetValue(const std::string& path, const std::string& name) const;

    // Names of the values written through SetValue, in order of writing.
    std::vector<std::string> writes;

    std::size_t OpenHandleCount() const { return handles_.size(); }

private:
    struct Node;
    std::shared_ptr<Node> Resolve(RegKey key, long* error) const;
    std::shared_ptr<Node> Walk(const std::shared_ptr<Node>& from, const std::string& path, bool create) const;
    RegKey NewHandle(std::shared_ptr<Node> node);

    std::shared_ptr<Node> root_;
    std::map<std::uintptr_t, std::shared_ptr<Node>> handles_;
    std::uintptr_t nextHandle_ = 0x100;
};

// Text value data as the registry stores it: the text and its terminating zero.
std::vector<std::uint8_t> TextData(const std::string& text);
// Number value data: four bytes, little-endian.
std::vector<std::uint8_t> DwordData(std::uint32_t number);

}  // namespace config
