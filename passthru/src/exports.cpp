// The fourteen exported functions: each forwards to the process's one
// pass-thru device, whose settings come from the platform's source.
#include <j2534d/j2534.h>

#include "passthru.h"

#include <cstdio>

#if defined(_WIN32)
#define J2534D_EXPORT
#else
// On platforms other than Windows this keeps the entry points in the library's dynamic symbol
// table even when the build hides symbols by default.
#define J2534D_EXPORT __attribute__((visibility("default")))
#endif

namespace {

// Never destroyed: an application may still call in while the process ends,
// and a loader-time destructor must not wait for the receiving thread.
j2534d::PassThru& Device() {
    // The first call to reach this line builds the device, and other threads arriving meanwhile
    // wait for it. If the settings or the constructor throw, the pointer stays unset and the next
    // call tries again.
    static j2534d::PassThru* device =
        new j2534d::PassThru(j2534d::MakePlatformSettings(), &j2534d::ConnectFailureReason);
    return *device;
}

// Nothing thrown inside (an allocation that fails) crosses into the application.
template <typename F>
long Guarded(F&& call) {
    // The lambdas call Device() in their own bodies, so an exception from building the device is
    // caught here as well as one from the method itself.
    try {
        return call();
    } catch (...) {
        return ERR_FAILED;
    }
}

}  // namespace

extern "C" {

// Capturing the parameters by reference works because Guarded runs the lambda before returning.
// Arguments are passed on unchecked, here and in the other forwarding functions.
J2534D_EXPORT long J2534_CALL PassThruOpen(void* pName, unsigned long* pDeviceID) {
    return Guarded([&] { return Device().Open(pName, pDeviceID); });
}
J2534D_EXPORT long J2534_CALL PassThruClose(unsigned long DeviceID) { return Guarded([&] { return Device().Close(DeviceID); }); }
J2534D_EXPORT long J2534_CALL PassThruConnect(unsigned long DeviceID, unsigned long ProtocolID, unsigned long Flags,
                                              unsigned long BaudRate, unsigned long* pChannelID) {
    return Guarded([&] { return Device().Connect(DeviceID, ProtocolID, Flags, BaudRate, pChannelID); });
}
J2534D_EXPORT long J2534_CALL PassThruDisconnect(unsigned long ChannelID) { return Guarded([&] { return Device().Disconnect(ChannelID); }); }
J2534D_EXPORT long J2534_CALL PassThruReadMsgs(unsigned long ChannelID, PASSTHRU_MSG* pMsg, unsigned long* pNumMsgs,
                                               unsigned long Timeout) {
    return Guarded([&] { return Device().ReadMsgs(ChannelID, pMsg, pNumMsgs, Timeout); });
}
J2534D_EXPORT long J2534_CALL PassThruWriteMsgs(unsigned long ChannelID, PASSTHRU_MSG* pMsg, unsigned long* pNumMsgs,
                                                unsigned long Timeout) {
    return Guarded([&] { return Device().WriteMsgs(ChannelID, pMsg, pNumMsgs, Timeout); });
}
J2534D_EXPORT long J2534_CALL PassThruStartPeriodicMsg(unsigned long ChannelID, PASSTHRU_MSG* pMsg,
                                                       unsigned long* pMsgID, unsigned long TimeInterval) {
    return Guarded([&] { return Device().StartPeriodicMsg(ChannelID, pMsg, pMsgID, TimeInterval); });
}
J2534D_EXPORT long J2534_CALL PassThruStopPeriodicMsg(unsigned long ChannelID, unsigned long MsgID) {
    return Guarded([&] { return Device().StopPeriodicMsg(ChannelID, MsgID); });
}
// The id is written only on success. An unknown channel is reported before null pointers, and a
// null mask, pattern or id pointer gives ERR_NULL_PARAMETER. The flow control message goes to the
// protocol's handler as it is, null included.
J2534D_EXPORT long J2534_CALL PassThruStartMsgFilter(unsigned long ChannelID, unsigned long FilterType,
                                                     PASSTHRU_MSG* pMaskMsg, PASSTHRU_MSG* pPatternMsg,
                                                     PASSTHRU_MSG* pFlowControlMsg, unsigned long* pFilterID) {
    return Guarded([&] { return Device().StartMsgFilter(ChannelID, FilterType, pMaskMsg, pPatternMsg, pFlowControlMsg, pFilterID); });
}
// Takes an id that PassThruStartMsgFilter handed out for the same channel. Removing a filter
// applies the channel's remaining ones again: flow control filters through the handler, the others
// by a rebuild of the device's list.
J2534D_EXPORT long J2534_CALL PassThruStopMsgFilter(unsigned long ChannelID, unsigned long FilterID) {
    return Guarded([&] { return Device().StopMsgFilter(ChannelID, FilterID); });
}
J2534D_EXPORT long J2534_CALL PassThruSetProgrammingVoltage(unsigned long DeviceID, unsigned long PinNumber,
                                                            unsigned long Voltage) {
    return Guarded([&] { return Device().SetProgrammingVoltage(DeviceID, PinNumber, Voltage); });
}
J2534D_EXPORT long J2534_CALL PassThruReadVersion(unsigned long DeviceID, char* pFirmwareVersion, char* pDllVersion,
                                                  char* pApiVersion) {
    return Guarded([&] { return Device().ReadVersion(DeviceID, pFirmwareVersion, pDllVersion, pApiVersion); });
}
// Does not go through Device(), so asking for the text never builds the device.
J2534D_EXPORT long J2534_CALL PassThruGetLastError(char* pErrorDescription) {
    // Checked here because no PassThru method receives this pointer.
    if (!pErrorDescription) return ERR_NULL_PARAMETER;
    return Guarded([&] {
        // The caller's buffer must hold kLastErrorMax + 1 bytes: longer text is cut to
        // kLastErrorMax characters and the terminator still fits. The "%s" keeps a percent sign in
        // the text from being read as a format.
        std::snprintf(pErrorDescription, j2534d::kLastErrorMax + 1, "%s", j2534d::PassThru::LastError().c_str());
        return static_cast<long>(STATUS_NOERROR);
    });
}
// The two pointers stay untyped here, since what they point to depends on IoctlID.
J2534D_EXPORT long J2534_CALL PassThruIoctl(unsigned long ChannelID, unsigned long IoctlID, void* pInput,
                                            void* pOutput) {
    return Guarded([&] { return Device().Ioctl(ChannelID, IoctlID, pInput, pOutput); });
}

}  // extern "C"
