#pragma once

#include <cstddef>
#include <vector>

#include <zrbrivet/export.h>
#include <zrbrivet/status.h>

class zrChannel;
namespace zrbrivet::detail {
struct BuilderAccess;
}

// One preset bus speed of a channel: the preset's number on the device and
// the raw IOCtl data that stands for it there. Presets are handed out by the
// channel; a default-constructed object has id 0 and no data.
class ZRBRIVET_API zrChannelSpeed : public zrBrivetLibObject {
public:
    zrChannelSpeed();
    zrChannelSpeed(const zrChannelSpeed& other);
    zrChannelSpeed& operator=(const zrChannelSpeed& other);
    ~zrChannelSpeed();

    // Presets compare by their id alone.
    bool operator==(const zrChannelSpeed& other) const;
    bool operator!=(const zrChannelSpeed& other) const;
    bool operator<(const zrChannelSpeed& other) const;
    bool operator>(const zrChannelSpeed& other) const;

    // Copies min(size, data size) bytes into buffer and stores that count in
    // *copied (when not null). Without data: status 14, false.
    bool GetIOCtlData(unsigned char* buffer, size_t size, size_t* copied);
    // Stores the data size. Without data: status 14, false.
    bool GetIOCtlDataSize(size_t* size);

private:
    friend class zrChannel;
    friend struct zrbrivet::detail::BuilderAccess;

    void GetId(unsigned char* id) const;
    void SetId(unsigned char id);
    // Replaces the data with a copy of n bytes and marks the data present.
    void SetIOCtlData(const unsigned char* data, size_t n);

    std::vector<unsigned char> m_data;
    unsigned char m_id;
    bool m_hasData;
};
