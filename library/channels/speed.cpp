/*
 * Holds a channel speed's id together with an optional block of IOCtl data. Comparisons use the id
 * alone. Until SetIOCtlData has been called, both data getters report Unavailable; afterwards even
 * an empty block counts as present.
 */
#include <zrbrivet/speed.h>

#include <algorithm>
#include <cstring>

zrChannelSpeed::zrChannelSpeed() : m_id(0), m_hasData(false) {}

// Id and data are copied, but the base is default-constructed, so the source's last status does
// not come along.
zrChannelSpeed::zrChannelSpeed(const zrChannelSpeed& other)
    : zrBrivetLibObject(), m_data(other.m_data), m_id(other.m_id), m_hasData(other.m_hasData) {}

zrChannelSpeed& zrChannelSpeed::operator=(const zrChannelSpeed& other) {
    if (this == &other) return *this;
    m_data = other.m_data;
    m_id = other.m_id;
    m_hasData = other.m_hasData;
    SetLastOpStatus(zrStatus::OK, "");
    return *this;
}

zrChannelSpeed::~zrChannelSpeed() = default;

bool zrChannelSpeed::operator==(const zrChannelSpeed& other) const { return m_id == other.m_id; }
bool zrChannelSpeed::operator!=(const zrChannelSpeed& other) const { return m_id != other.m_id; }
bool zrChannelSpeed::operator<(const zrChannelSpeed& other) const { return m_id < other.m_id; }
bool zrChannelSpeed::operator>(const zrChannelSpeed& other) const { return m_id > other.m_id; }

// Copies as much as fits and still succeeds when the buffer is too small: 10 stored bytes into a
// size of 4 copy 4. Callers that need everything ask GetIOCtlDataSize first.
bool zrChannelSpeed::GetIOCtlData(unsigned char* buffer, size_t size, size_t* copied) {
    if (!m_hasData) {
        SetLastOpStatus(zrStatus::Unavailable, "");
        return false;
    }
    const size_t n = std::min(size, m_data.size());
    if (n > 0 && buffer == nullptr) {
        SetLastOpStatus(zrStatus::InvalidParameter, "No buffer for the IOCtl data: ");
        return false;
    }
    if (n > 0) std::memcpy(buffer, m_data.data(), n);
    if (copied) *copied = n;
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

bool zrChannelSpeed::GetIOCtlDataSize(size_t* size) {
    if (!m_hasData) {
        SetLastOpStatus(zrStatus::Unavailable, "");
        return false;
    }
    if (size) *size = m_data.size();
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

void zrChannelSpeed::GetId(unsigned char* id) const { *id = m_id; }
void zrChannelSpeed::SetId(unsigned char id) { m_id = id; }

void zrChannelSpeed::SetIOCtlData(const unsigned char* data, size_t n) {
    if (n > 0 && data != nullptr)
        m_data.assign(data, data + n);
    else
        m_data.clear();
    // Set for empty or null input too, which turns "no data known" into "data of length 0".
    m_hasData = true;
}
