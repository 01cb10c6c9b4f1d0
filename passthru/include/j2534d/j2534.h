/*
 * Fixes the binary contract between an application and the pass-thru library: calling convention,
 * structure layout, numeric codes and signatures. An application opens a device, connects a
 * channel with the device id it got, and uses the channel id for messages and filters until it
 * disconnects and closes. Messages travel in both directions in the same structure, and every
 * function returns a status code with zero for success. Numbers repeat from group to group, so a
 * constant has meaning only in the field or parameter it belongs to.
 */
#pragma once
/* The pass-thru programming interface of j2534d (SAE J2534-1, version 04.04):
 * the message and configuration types, the numeric values the standard
 * publishes for protocols, flags, filters, IOCTLs and error codes, and the
 * fourteen functions the library exports. Usable from C and C++. */

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
/* On 32-bit Windows the called function removes the arguments from the stack, so the library and
   the pointer types below must use the same convention or the caller's stack is corrupted. */
#define J2534_CALL __stdcall
#else
#define J2534_CALL
#endif

/* ---- protocols ---- */
#define J1850VPW 0x01
#define J1850PWM 0x02
#define ISO9141 0x03
#define ISO14230 0x04
#define CAN 0x05
#define ISO15765 0x06
#define SCI_A_ENGINE 0x07
#define SCI_A_TRANS 0x08
#define SCI_B_ENGINE 0x09
#define SCI_B_TRANS 0x0A
/* pin-selected variants (J2534-2): the J1962_PINS parameter picks the pins */
#define CAN_PS 0x8004
/* Connecting with a pin-selected protocol claims no device channel yet: PassThru::Connect only
   checks the rate, and writing answers ERR_PIN_INVALID until J1962_PINS has been set. */
#define ISO15765_PS 0x8005

/* ---- PassThruConnect flags ---- */
#define CAN_29BIT_ID 0x00000100
/* Has the same value as WAIT_P3_MIN_ONLY; this one belongs in the connect flags, the other in
   TxFlags. */
#define ISO9141_NO_CHECKSUM 0x00000200
/* Lets a channel send both identifier lengths. Without it, PassThru::WriteMsgs refuses a message
   whose CAN_29BIT_ID bit differs from the channel's. */
#define CAN_ID_BOTH 0x00000800
#define ISO9141_K_LINE_ONLY 0x00001000

/* ---- TxFlags ---- */
#define ISO15765_FRAME_PAD 0x00000040
#define ISO15765_ADDR_TYPE 0x00000080
/* CAN_29BIT_ID as above */
#define WAIT_P3_MIN_ONLY 0x00000200
#define SW_CAN_HV_TX 0x00000400
#define SCI_MODE 0x00400000
#define SCI_TX_VOLTAGE 0x00800000

/* ---- RxStatus ---- */
#define TX_MSG_TYPE 0x00000001
#define START_OF_MESSAGE 0x00000002
#define RX_BREAK 0x00000004
/* RxStatus values are bits that combine: with TX_MSG_TYPE this gives 0x09, so test them with a
   mask. */
#define TX_INDICATION 0x00000008
#define ISO15765_PADDING_ERROR 0x00000010
/* ISO15765_ADDR_TYPE and CAN_29BIT_ID as above */

/* ---- filters ---- */
#define PASS_FILTER 0x00000001
#define BLOCK_FILTER 0x00000002
/* Filter types are plain numbers, not bits: 3 does not mean pass and block together, so compare
   for equality. */
#define FLOW_CONTROL_FILTER 0x00000003

/* ---- programming voltage ---- */
#define SHORT_TO_GROUND 0xFFFFFFFE
/* Compare with the 32-bit value: where unsigned long has 64 bits, a converted -1 does not equal
   it. */
#define VOLTAGE_OFF 0xFFFFFFFF

/* ---- IOCTL ids ---- */
#define GET_CONFIG 0x01
#define SET_CONFIG 0x02
#define READ_VBATT 0x03
#define FIVE_BAUD_INIT 0x04
#define FAST_INIT 0x05
#define CLEAR_TX_BUFFER 0x07
#define CLEAR_RX_BUFFER 0x08
#define CLEAR_PERIODIC_MSGS 0x09
#define CLEAR_MSG_FILTERS 0x0A
#define CLEAR_FUNCT_MSG_LOOKUP_TABLE 0x0B
#define ADD_TO_FUNCT_MSG_LOOKUP_TABLE 0x0C
#define DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE 0x0D
#define READ_PROG_VOLTAGE 0x0E

/* ---- configuration parameters ---- */
#define DATA_RATE 0x01
/* PassThru::ApplyLoopback takes 0 or 1 and answers anything else with ERR_INVALID_IOCTL_VALUE. */
#define LOOPBACK 0x03
#define NODE_ADDRESS 0x04
#define NETWORK_LINE 0x05
#define P1_MIN 0x06
#define P1_MAX 0x07
#define P2_MIN 0x08
#define P2_MAX 0x09
#define P3_MIN 0x0A
#define P3_MAX 0x0B
#define P4_MIN 0x0C
#define P4_MAX 0x0D
#define W1 0x0E
#define W2 0x0F
#define W3 0x10
#define W4 0x11
#define W5 0x12
#define TIDLE 0x13
#define TINIL 0x14
#define TWUP 0x15
#define PARITY 0x16
#define BIT_SAMPLE_POINT 0x17
#define SYNC_JUMP_WIDTH 0x18
#define W0 0x19
#define T1_MAX 0x1A
#define T2_MAX 0x1B
#define T4_MAX 0x1C
#define T5_MAX 0x1D
#define ISO15765_BS 0x1E
#define ISO15765_STMIN 0x1F
#define DATA_BITS 0x20
#define FIVE_BAUD_MOD 0x21
#define BS_TX 0x22
#define STMIN_TX 0x23
#define T3_MAX 0x24
#define ISO15765_WFT_MAX 0x25
/* J2534-2: the J1962 pin pair of a pin-selected channel, high byte and low byte (0x060E: pins 6 and 14) */
#define J1962_PINS 0x8001

/* ---- return values ---- */
#define STATUS_NOERROR 0x00
/* Failures are all nonzero; the library's own checks rely on that by returning early on any
   nonzero code. */
#define ERR_NOT_SUPPORTED 0x01
#define ERR_INVALID_CHANNEL_ID 0x02
#define ERR_INVALID_PROTOCOL_ID 0x03
#define ERR_NULL_PARAMETER 0x04
#define ERR_INVALID_IOCTL_VALUE 0x05
#define ERR_INVALID_FLAGS 0x06
#define ERR_FAILED 0x07
#define ERR_DEVICE_NOT_CONNECTED 0x08
/* PassThru::ReadMsgs returns this when some but not all of the wanted messages came in time; those
   in the array are valid. When none came it returns ERR_BUFFER_EMPTY instead. */
#define ERR_TIMEOUT 0x09
#define ERR_INVALID_MSG 0x0A
#define ERR_INVALID_TIME_INTERVAL 0x0B
#define ERR_EXCEEDED_LIMIT 0x0C
#define ERR_INVALID_MSG_ID 0x0D
#define ERR_DEVICE_IN_USE 0x0E
#define ERR_INVALID_IOCTL_ID 0x0F
#define ERR_BUFFER_EMPTY 0x10
#define ERR_BUFFER_FULL 0x11
/* From a read, this can come along with delivered messages, so the count still has to be looked
   at. */
#define ERR_BUFFER_OVERFLOW 0x12
#define ERR_PIN_INVALID 0x13
#define ERR_CHANNEL_IN_USE 0x14
#define ERR_MSG_PROTOCOL_ID 0x15
#define ERR_INVALID_FILTER_ID 0x16
#define ERR_NO_FLOW_CONTROL 0x17
#define ERR_NOT_UNIQUE 0x18
#define ERR_INVALID_BAUDRATE 0x19
#define ERR_INVALID_DEVICE_ID 0x1A

/* The largest message: a 4-byte CAN identifier, an extended address byte and 4095 data bytes, rounded up. */
#define PASSTHRU_MSG_DATA_SIZE 4128

/* The size follows unsigned long: 24 + 4128 = 4152 bytes where it has 4 bytes, 48 + 4128 = 4176
   where it has 8. Application and library must agree, since messages are passed as arrays. */
typedef struct {
    /* On writing it must equal the protocol the channel was connected with, or the message is
       refused with ERR_MSG_PROTOCOL_ID. */
    unsigned long ProtocolID;
    unsigned long RxStatus;
    unsigned long TxFlags;
    unsigned long Timestamp; /* microseconds */
    /* Counts the 4 identifier bytes at the start of Data: a CAN frame with 8 data bytes has 12,
       and fewer than 4 is refused on writing. */
    unsigned long DataSize;
    /* PassThru::ReadMsgs sets this equal to DataSize. */
    unsigned long ExtraDataIndex;
    unsigned char Data[PASSTHRU_MSG_DATA_SIZE];
} PASSTHRU_MSG;

typedef struct {
    unsigned long Parameter;
    unsigned long Value;
} SCONFIG;

/* NumOfParams is the number of SCONFIG entries at ConfigPtr, not a size in bytes. */
typedef struct {
    unsigned long NumOfParams;
    SCONFIG* ConfigPtr;
} SCONFIG_LIST;

typedef struct {
    unsigned long NumOfBytes;
    unsigned char* BytePtr;
} SBYTE_ARRAY;

/* The exported functions, and the pointer types an application resolves them into. */
long J2534_CALL PassThruOpen(void* pName, unsigned long* pDeviceID);
long J2534_CALL PassThruClose(unsigned long DeviceID);
/* PassThru::Connect stores the channel id only on success. */
long J2534_CALL PassThruConnect(unsigned long DeviceID, unsigned long ProtocolID, unsigned long Flags,
                                unsigned long BaudRate, unsigned long* pChannelID);
long J2534_CALL PassThruDisconnect(unsigned long ChannelID);
/* *pNumMsgs goes in as the room in pMsg and comes back as the number delivered, so set it again
   before each call. */
long J2534_CALL PassThruReadMsgs(unsigned long ChannelID, PASSTHRU_MSG* pMsg, unsigned long* pNumMsgs,
                                 unsigned long Timeout);
/* The count comes back as the number sent: if the third of five messages is refused, it is 2 and
   the first two have already gone out. */
long J2534_CALL PassThruWriteMsgs(unsigned long ChannelID, PASSTHRU_MSG* pMsg, unsigned long* pNumMsgs,
                                  unsigned long Timeout);
long J2534_CALL PassThruStartPeriodicMsg(unsigned long ChannelID, PASSTHRU_MSG* pMsg, unsigned long* pMsgID,
                                         unsigned long TimeInterval);
long J2534_CALL PassThruStopPeriodicMsg(unsigned long ChannelID, unsigned long MsgID);
long J2534_CALL PassThruStartMsgFilter(unsigned long ChannelID, unsigned long FilterType, PASSTHRU_MSG* pMaskMsg,
                                       PASSTHRU_MSG* pPatternMsg, PASSTHRU_MSG* pFlowControlMsg,
                                       unsigned long* pFilterID);
long J2534_CALL PassThruStopMsgFilter(unsigned long ChannelID, unsigned long FilterID);
long J2534_CALL PassThruSetProgrammingVoltage(unsigned long DeviceID, unsigned long PinNumber,
                                              unsigned long Voltage);
long J2534_CALL PassThruReadVersion(unsigned long DeviceID, char* pFirmwareVersion, char* pDllVersion,
                                    char* pApiVersion);
long J2534_CALL PassThruGetLastError(char* pErrorDescription);
long J2534_CALL PassThruIoctl(unsigned long ChannelID, unsigned long IoctlID, void* pInput, void* pOutput);

/* These must match the prototypes above parameter by parameter, because a symbol looked up at run
   time is cast without any check by the compiler. */
typedef long(J2534_CALL* PTOPEN)(void*, unsigned long*);
typedef long(J2534_CALL* PTCLOSE)(unsigned long);
typedef long(J2534_CALL* PTCONNECT)(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long*);
typedef long(J2534_CALL* PTDISCONNECT)(unsigned long);
typedef long(J2534_CALL* PTREADMSGS)(unsigned long, PASSTHRU_MSG*, unsigned long*, unsigned long);
typedef long(J2534_CALL* PTWRITEMSGS)(unsigned long, PASSTHRU_MSG*, unsigned long*, unsigned long);
typedef long(J2534_CALL* PTSTARTPERIODICMSG)(unsigned long, PASSTHRU_MSG*, unsigned long*, unsigned long);
typedef long(J2534_CALL* PTSTOPPERIODICMSG)(unsigned long, unsigned long);
typedef long(J2534_CALL* PTSTARTMSGFILTER)(unsigned long, unsigned long, PASSTHRU_MSG*, PASSTHRU_MSG*,
                                           PASSTHRU_MSG*, unsigned long*);
typedef long(J2534_CALL* PTSTOPMSGFILTER)(unsigned long, unsigned long);
typedef long(J2534_CALL* PTSETPROGRAMMINGVOLTAGE)(unsigned long, unsigned long, unsigned long);
typedef long(J2534_CALL* PTREADVERSION)(unsigned long, char*, char*, char*);
typedef long(J2534_CALL* PTGETLASTERROR)(char*);
typedef long(J2534_CALL* PTIOCTL)(unsigned long, unsigned long, void*, void*);

#ifdef __cplusplus
}
#endif
