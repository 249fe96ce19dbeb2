/* The VINES client library (libvnsapi32.so): one exported C function per operation the
 * programs use, named by role; the comment gives each operation's ordinal, its identity in the
 * library. Every status is 16-bit, 0 = success. */
#ifndef VNSAPI_H
#define VNSAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A VINES address: bytes 0-3 IPv4 address, bytes 4-5 UDP port (both network order), 6-15 zero. */
enum { VNS_ADDRESS_SIZE = 16 };

/* Statuses of the library (0 = success). */
enum {
  VNS_NO_SUCH_NAME = 2,        /* no such service, attribute or socket */
  VNS_BAD_HANDLE = 3,
  VNS_NOT_LOGGED_IN = 5,
  VNS_NO_RESOURCES = 8,        /* out of sockets or memory */
  VNS_BAD_ARGUMENT = 13,
  VNS_DIRECTORY_UNREADABLE = 20,
  VNS_BAD_HOST_PORT = 21,
  VNS_NO_INTERFACE = 30,       /* no network interface with a physical address */
  VNS_STATE_UNSAFE = 31,       /* the login state folder is not private to the user */
  VNS_SEND_FAILED = 40,
  VNS_TIMED_OUT = 151,         /* nothing arrived within the time limit */
  VNS_TOO_LARGE = 156,         /* the datagram waits; the size it needs is in the transfer count */
  VNS_UNREACHABLE = 157,       /* the network reported the destination unreachable */
  VNS_RECEIVE_FAILED = 163
};

/* The socket I/O record. Thirteen words as the programs know them; the buffer word is a pointer
 * on this platform, so the struct is larger than 52 bytes. It never travels on a wire. */
typedef struct IoDescriptor {
  uint32_t transferCount;     /* after a receive: length received, or the size needed (156) */
  uint32_t completionStatus;  /* the operation's status when the call itself returned 0 */
  uint32_t socket;
  uint8_t* buffer;
  uint32_t length;            /* bytes to send / room to receive */
  uint32_t mode;              /* 0 or 2: request send; 3: datagram send */
  uint8_t address[VNS_ADDRESS_SIZE];
  int32_t timeLimit;          /* hundredths of a second; 0 = at once; -1 = no limit */
  uint32_t word11;
  uint32_t word12;
} IoDescriptor;

/* The address record of ordinals 210 and 15: a word, then the address bytes. */
typedef struct VnsAddressRecord {
  uint32_t word;
  uint8_t bytes[16];
} VnsAddressRecord;

uint16_t VnsOpenSocket(uint32_t* socket, int32_t type, int32_t flags, int32_t port, uint8_t ownAddress[16],
                       int32_t reserved);                                                    /* 10 */
uint16_t VnsReceive(IoDescriptor* io);                                                       /* 11 */
uint16_t VnsSend(IoDescriptor* io);                                                          /* 12 */
uint16_t VnsCloseSocket(uint32_t socket);                                                    /* 14 */
uint16_t VnsQueryStation(VnsAddressRecord* record);                                          /* 15 */
uint16_t VnsBindService(const char* name, uint8_t address[16], uint8_t scratch[64]);        /* 42 */
uint16_t VnsCompleteName(char name[65]);                                                     /* 49 */
uint16_t VnsEndUse(void);                                                                    /* 163 */
uint16_t VnsGetLoginName(char* name);                                                        /* 180 */
uint16_t VnsGetLoginNonce(uint8_t nonce[16]);                                                /* 184 */
uint16_t VnsGetPhysicalAddress(VnsAddressRecord* record, int32_t* size);                     /* 210 */
uint16_t VnsReadAttribute(const char* user, const char* attribute, char value[68], char second[68]); /* 340 */
uint16_t VnsToDescriptorAddress(const uint8_t in[16], uint8_t out[16]);                      /* 505 */
uint16_t VnsNetworkNumber(const uint8_t address[16], int32_t zero, uint32_t* number, int32_t a, int32_t b,
                          int32_t c, int32_t d, int32_t e);                                  /* 521 */
uint16_t VnsPrepareReceiveAddress(uint8_t addressWords[16]);                                 /* 535 */

/* Loaded by name by the starter. */
uint16_t VnsGetUserName(char name[64]);
void VnsDone(void);

#ifdef __cplusplus
}
#endif

#endif
