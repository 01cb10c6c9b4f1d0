/*
 * Pairs a one-byte event id with a text describing it. Equality and ordering use the id alone, so
 * two objects with different texts but the same id compare equal. The text may hold embedded NULs:
 * the string getters return it whole, while the buffer getter stops at the first NUL.
 */
#include <zrbrivet/event_type.h>

#include <cstring>
#include <utility>

zrEventType::zrEventType() : m_id(0), m_meaning("not assigned") {}
zrEventType::zrEventType(const zrEventType& other) = default;
zrEventType::zrEventType(zrEventType&& other) noexcept : m_id(other.m_id), m_meaning(std::move(other.m_meaning)) {}
zrEventType& zrEventType::operator=(const zrEventType& other) = default;
zrEventType& zrEventType::operator=(zrEventType&& other) noexcept {
    m_id = other.m_id;
    m_meaning = std::move(other.m_meaning);
    return *this;
}
zrEventType::~zrEventType() = default;

bool zrEventType::operator==(const zrEventType& other) const { return m_id == other.m_id; }
bool zrEventType::operator!=(const zrEventType& other) const { return m_id != other.m_id; }
bool zrEventType::operator<(const zrEventType& other) const { return m_id < other.m_id; }
bool zrEventType::operator>(const zrEventType& other) const { return m_id > other.m_id; }

unsigned char zrEventType::GetId() const { return m_id; }
std::string zrEventType::GetMeaning() const { return m_meaning; }
void zrEventType::GetMeaning(std::string* meaning) const {
    if (meaning) *meaning = m_meaning;
}

// Fills all size bytes, padding with zeros. Text of size bytes or more is cut and leaves no
// terminator: "abcd" into 4 bytes has no NUL.
void zrEventType::GetMeaning(char* buffer, size_t size) const {
    if (buffer == nullptr) return;
    size_t i = 0;
    for (; i < size && i < m_meaning.size() && m_meaning[i] != '\0'; ++i) buffer[i] = m_meaning[i];
    if (i < size) std::memset(buffer + i, 0, size - i);
}

bool zrEventType::SetId(unsigned char id) {
    m_id = id;
    return true;
}

// Takes exactly kMeaningSize bytes, NULs included, so the source must be that long; null stores
// all zeros.
void zrEventType::SetMeaning(const char* meaning) {
    if (meaning)
        m_meaning.assign(meaning, kMeaningSize);
    else
        m_meaning.assign(kMeaningSize, '\0');
}
