// SPDX-License-Identifier: Apache-2.0
/** @file
 * tavor32 — driver for the desk-top contactless card reader/writer and its
 * magnetic-stripe module on a serial port.
 *
 * Every function performs one complete, synchronous exchange with the reader
 * on the caller's thread and returns a 16-bit signed status code (see
 * tavor32_result). 1 means success for every function except Command57,
 * InitCommDev and CloseCommDev, which report 0.
 *
 * Two faces. The 33 names below (AT88RF256_12_*, MG_*, TI00*, EM4100_*,
 * ee*, Command57, InitCommDev, CloseCommDev, GetRf*) work on one default
 * reader that the library keeps for the process. The tavor32_* functions at
 * the end of this header work on reader handles: any number of readers, each
 * opened by name, usable from any thread and cancellable.
 *
 * Threads: every call on a reader holds that reader's lock for its whole
 * exchange, so calls from several threads on one reader are serialised and
 * never corrupt each other; calls on different readers never wait for each
 * other. The 33 legacy names all use the default reader and so are
 * serialised among themselves. GetRfDllVersion_0 takes no lock and may run
 * at any time.
 *
 * Turns: the calls waiting for a reader are served first come, first served,
 * whichever face they come through. With N calls waiting on a reader (and
 * one running), a new call waits for those calls and no more, however
 * quickly their threads call again: no thread starves behind another.
 *
 * Callbacks: a trace function or card image progress function runs on the
 * thread of the call in progress, which holds the reader. A call on the same
 * reader from inside it, through either face, is refused at once with
 * TAVOR32_ERR_REENTERED and sends nothing (InitCommDev and CloseCommDev,
 * whose result is otherwise always 0, give it too); tavor32_cancel and
 * tavor32_last_status work there, and tavor32_close cancels the call in
 * progress and closes the reader once that call has returned. Calls on other
 * readers are free.
 *
 * Buffers: every pointer names a caller-owned buffer of the size documented
 * for it. A null pointer where a buffer is documented is the caller's fault,
 * as in any C library; the library does not test for it. Arguments documented
 * as unused are never read.
 *
 * Reader status bytes: a reply whose reader status byte s is not 1 gives the
 * result -(s & 0x7F), or 0 for s = 0x00 or 0x80. These values share the range
 * of the library's own codes: a status byte of 2 gives -2 exactly like a
 * missing reply.
 *
 * Ports: port n (1 to 4) is "COMn". On Windows that is the COM port of that
 * number. On Linux and other POSIX systems the library opens the path held in
 * the environment variable TAVOR32_COMn when it is set (read at each open),
 * otherwise /dev/ttyS<n-1>. A variable that is set but empty is refused with
 * TAVOR32_ERR_OPEN: it never falls back to /dev/ttyS<n-1>.
 */
#ifndef TAVOR32_H
#define TAVOR32_H

#include <stddef.h>
#include <stdint.h>

/** @name Version of this header
 * The version of the library that this header declares; tavor32_version()
 * and tavor32_version_string() tell the version of the library a program
 * actually runs with. A new major version changes the ABI and the SONAME
 * (libtavor32.so.1 is major version 1); a new minor version adds functions;
 * a patch changes no interface.
 * @{ */
#define TAVOR32_VERSION_MAJOR 1 /**< major version */
#define TAVOR32_VERSION_MINOR 2 /**< minor version */
#define TAVOR32_VERSION_PATCH 0 /**< patch level */
/** The three in one number, as tavor32_version() gives it:
 *  (major << 16) | (minor << 8) | patch. */
#define TAVOR32_VERSION ((TAVOR32_VERSION_MAJOR << 16) | (TAVOR32_VERSION_MINOR << 8) | TAVOR32_VERSION_PATCH)
/** @} */

/** Calling convention of every exported function: __stdcall on 32-bit
 * Windows, the platform's default elsewhere. */
#if defined(_WIN32) && !defined(_WIN64)
#define TAVOR32_CALL __stdcall
#else
#define TAVOR32_CALL
#endif

/** Symbol visibility: only the functions below leave the shared library. */
#if defined(TAVOR32_BUILDING_LIBRARY) && !defined(_WIN32)
#define TAVOR32_API __attribute__((visibility("default")))
#else
#define TAVOR32_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** Result codes. Every function returns one of these, or -(s & 0x7F) for a
 *  reader status byte s other than 1 (see the file comment). */
enum tavor32_result {
    TAVOR32_OK = 1,               /**< success */
    TAVOR32_OK_ZERO = 0,          /**< success of Command57; the fixed result of InitCommDev and
                                       CloseCommDev; also a reader status byte of 0x00 or 0x80 */
    TAVOR32_ERR_NO_ANSWER = -1,   /**< the magnetic-stripe module sent no answer within 5 s */
    TAVOR32_ERR_NO_REPLY = -2,    /**< no reply began within 1 s, or the wait for it failed */
    TAVOR32_ERR_EXHAUSTED = -3,   /**< TI0034_ReadRom: no attempts, or every attempt failed;
                                       MG_CardRead: 60 bytes without the end mark */
    TAVOR32_ERR_TYPE = -4,        /**< TI0034_ReadRom: a type byte other than 'R' (0x52) */
    TAVOR32_ERR_MISMATCH = -5,    /**< TI0036_Write: the echo differs from the block written;
                                       magnetic-stripe module: the final answer byte is not 'p' */
    TAVOR32_ERR_NOT_OPEN = -6,    /**< the port link is not open */
    TAVOR32_ERR_RANGE = -8,       /**< an argument out of range: port, page, CRC count or block */
    TAVOR32_ERR_MODE = -9,        /**< Command57: a mode other than 2 or 3 */
    TAVOR32_ERR_OPEN = -11,       /**< opening or configuring the port failed: the device is
                                       missing, held by another program, or not permitted */
    TAVOR32_ERR_COMM = -12,       /**< communication failure: a write or read error, a byte that
                                       did not arrive, a wrong frame or answer byte, a reply
                                       too short for the command, or a sum that does not match */
    TAVOR32_ERR_CANCELLED = -13,  /**< tavor32_*: the call was cancelled (tavor32_cancel) */
    TAVOR32_ERR_REFUSED = -14,    /**< tavor32_*: the reader answered with a status byte other
                                       than 1; tavor32_last_status() gives it */
    TAVOR32_ERR_GONE = -15,       /**< tavor32_*: the device went away (hang-up, removed
                                       adapter); every later call on the reader gives this
                                       until it is closed and opened again */
    TAVOR32_ERR_REENTERED = -16   /**< both faces: a call on a reader from inside one of that
                                       reader's own callbacks (trace, card image progress), on
                                       the thread of the call in progress; refused at once,
                                       nothing sent, since it would wait for that very call */
};

/* ------------------------------------------------------------------------ */
/* Port link                                                                 */
/* ------------------------------------------------------------------------ */

/**
 * Opens port @p port (1 to 4) for the tag reader: 2400 baud, 8 data bits, no
 * parity, one stop bit, binary mode. A link that is already open is closed
 * first.
 * @return TAVOR32_OK; TAVOR32_ERR_RANGE for a port outside 1 to 4 (the link is
 *         left as it was); TAVOR32_ERR_OPEN when the port cannot be opened
 *         (the link is then not open) or configured (the link is then open and
 *         the caller closes it); tavor32_last_open_failure() tells why.
 */
TAVOR32_API int16_t TAVOR32_CALL AT88RF256_12_OpenCommPort(int16_t port);

/**
 * Opens port @p port (1 to 4) for the magnetic-stripe module: as
 * AT88RF256_12_OpenCommPort, at 9600 baud.
 * @return TAVOR32_OK, TAVOR32_ERR_RANGE, TAVOR32_ERR_OPEN.
 */
TAVOR32_API int16_t TAVOR32_CALL MG_OpenCommPort(int16_t port);

/**
 * Opens the port with zero-based index @p index (0 = COM1 to 3 = COM4) at
 * 2400 baud, as AT88RF256_12_OpenCommPort(index + 1) does.
 * @return TAVOR32_OK_ZERO in every case: the outcome of the open is not
 *         reported. An exchange on a link that failed to open returns
 *         TAVOR32_ERR_NOT_OPEN.
 */
TAVOR32_API int16_t TAVOR32_CALL InitCommDev(uint8_t index);

/**
 * Closes the port link. Closing a link that is not open changes nothing.
 * @return TAVOR32_OK in every case.
 */
TAVOR32_API int16_t TAVOR32_CALL AT88RF256_12_CloseCommPort(void);

/**
 * The same function as AT88RF256_12_CloseCommPort, under the magnetic-stripe
 * module's name.
 * @return TAVOR32_OK in every case.
 */
TAVOR32_API int16_t TAVOR32_CALL MG_CloseCommPort(void);

/**
 * Closes the port link.
 * @param unused not used; any value.
 * @return TAVOR32_OK_ZERO in every case.
 */
TAVOR32_API int16_t TAVOR32_CALL CloseCommDev(uint32_t unused);

/* ------------------------------------------------------------------------ */
/* Results shared by the frame commands below                                */
/* ------------------------------------------------------------------------ */
/*
 * Every command that talks to the tag reader sends one request frame and reads
 * one reply frame (some make two exchanges, as documented). Unless a function
 * says otherwise its results are:
 *   TAVOR32_OK             the reader status byte is 1;
 *   TAVOR32_ERR_NOT_OPEN   the port link is not open;
 *   TAVOR32_ERR_NO_REPLY   no reply began within 1 s;
 *   TAVOR32_ERR_COMM       a write or read failed, a reply byte did not arrive
 *                          within the reply time-out, the reply frame was
 *                          malformed or its sum wrong, or a successful reply was
 *                          shorter than the data the command takes from it;
 *   0, -1 to -127          the reader answered with status byte s other than 1:
 *                          -(s & 0x7F), 0 for s = 0x00 or 0x80.
 * Output buffers are written only on success unless a function says otherwise.
 */

/* ------------------------------------------------------------------------ */
/* AT88RF256-12 pages                                                        */
/* ------------------------------------------------------------------------ */

/**
 * Writes one 4-byte page (0 to 6) of the AT88RF256-12 tag. A failed attempt
 * of any kind is followed at once by a second, identical one.
 * @param page  4 bytes, read afresh for each attempt, never written.
 * @param page_number 0 to 6.
 * @return TAVOR32_ERR_RANGE for a page above 6 (nothing sent); otherwise
 *         TAVOR32_OK, or the failure of the second attempt.
 */
TAVOR32_API int16_t TAVOR32_CALL AT88RF256_12_WritePage(const uint8_t *page, uint8_t page_number);

/**
 * Reads one 4-byte page (0 to 7). The read request is exchanged twice; the
 * caller gets the page of the first reply and the result of the second.
 * @param page  receives 4 bytes once the first exchange has succeeded (also
 *              when the second then fails); untouched when the first fails.
 * @param page_number 0 to 7.
 * @return TAVOR32_ERR_RANGE for a page above 7 (nothing sent); the failure of
 *         the first exchange; otherwise the result of the second exchange.
 */
TAVOR32_API int16_t TAVOR32_CALL AT88RF256_12_ReadPage(uint8_t *page, uint8_t page_number);

/**
 * Writes a run of @p length bytes over consecutive pages from @p first_page,
 * one AT88RF256_12_WritePage per page. The positions of a final partial page
 * that the run does not reach repeat the previous page's bytes there, or are
 * zero when the run is shorter than 4 bytes.
 * @param data   @p length bytes, only read.
 * @param first_page the page the run starts at.
 * @param length 0 to 255; 0 returns TAVOR32_OK and sends nothing.
 * @return TAVOR32_OK, or the first failing page write's result (pages before
 *         it stay written); a run that reaches page 7 ends with
 *         TAVOR32_ERR_RANGE there.
 */
TAVOR32_API int16_t TAVOR32_CALL AT88RF256_12_WriteData(const uint8_t *data, uint8_t first_page, uint8_t length);

/**
 * Reads consecutive pages from @p first_page, one AT88RF256_12_ReadPage per
 * page, until @p length bytes are covered.
 * @param data   receives 4 bytes per page read: @p length rounded up to a
 *               multiple of 4 bytes must be writable. Pages read before a
 *               failure stay stored.
 * @param first_page the page the read starts at.
 * @param length 0 to 255; 0 returns TAVOR32_OK and touches nothing.
 * @return TAVOR32_OK, or the first failing page read's result; a read that
 *         reaches page 8 ends with TAVOR32_ERR_RANGE there.
 */
TAVOR32_API int16_t TAVOR32_CALL AT88RF256_12_ReadData(uint8_t *data, uint8_t first_page, uint8_t length);

/**
 * Reads page 7 (the ROM page) as AT88RF256_12_ReadPage does.
 * @param rom 8 bytes, all written whatever the result: bytes 0 to 3 the page
 *            (zero when the first exchange failed), bytes 4 to 7 zero.
 * @return the result of the page read.
 */
TAVOR32_API int16_t TAVOR32_CALL AT88RF256_12_ReadRom(uint8_t *rom);

/* ------------------------------------------------------------------------ */
/* AT88RF256-12 protection and configuration                                 */
/* ------------------------------------------------------------------------ */

/**
 * Writes the tag's lock byte. Bit 7 is always sent set.
 * @return the frame command results.
 */
TAVOR32_API int16_t TAVOR32_CALL AT88RF256_12_WriteLockByte(uint8_t lock);

/**
 * Writes three configuration bytes.
 * @param config 3 bytes, only read.
 * @return the frame command results.
 */
TAVOR32_API int16_t TAVOR32_CALL AT88RF256_12_WriteConfigurationBits(const uint8_t *config);

/**
 * Writes a 4-byte password. A failed reply (none, malformed, or a status
 * other than 1) is followed at once by a second attempt; a failed send is
 * not.
 * @param password 4 bytes, read afresh for each attempt, never written.
 * @return the frame command results of the last attempt.
 */
TAVOR32_API int16_t TAVOR32_CALL AT88RF256_12_WritePassword(const uint8_t *password);

/**
 * Sends the chip-disable command.
 * @return the frame command results.
 */
TAVOR32_API int16_t TAVOR32_CALL AT88RF256_12_DisableChip(void);

/**
 * Presents a 4-byte password to the tag; one exchange.
 * @param password 4 bytes, only read.
 * @return the frame command results.
 */
TAVOR32_API int16_t TAVOR32_CALL AT88RF256_12_CheckPassword(const uint8_t *password);

/* ------------------------------------------------------------------------ */
/* Card image                                                                */
/* ------------------------------------------------------------------------ */

/**
 * Reads the reader's 2048-byte card image: a start byte 'S', 2048 image bytes
 * and their 8-bit sum, about 8.5 s at 2400 baud.
 * @param image 2049 bytes: bytes 0 to 2047 receive the image and byte 2048
 *              the sum byte, written as they arrive, also on the way to a
 *              failure. Untouched on TAVOR32_ERR_NOT_OPEN, a failed send,
 *              TAVOR32_ERR_NO_REPLY and a start byte that did not arrive;
 *              byte 0 holds the byte received when it was not 'S'.
 * @return TAVOR32_OK when the sum matches; TAVOR32_ERR_NOT_OPEN;
 *         TAVOR32_ERR_NO_REPLY when nothing arrived within 1 s;
 *         TAVOR32_ERR_COMM for a wrong start byte, a wrong sum, or a byte that
 *         did not arrive in time (the call then ends at once).
 */
TAVOR32_API int16_t TAVOR32_CALL AT88RF256_12_ReadDataCard(uint8_t *image);

/* ------------------------------------------------------------------------ */
/* TI transponders                                                           */
/* ------------------------------------------------------------------------ */

/**
 * Writes a 10-byte block; the write counts only if the reader echoes the same
 * 10 bytes.
 * @param block 10 bytes, only read.
 * @param reply_byte 1 byte: receives the reply's byte after the status as
 *                   soon as the status is 1, before the echo is compared.
 * @return the frame command results; TAVOR32_ERR_MISMATCH when the echo
 *         differs.
 */
TAVOR32_API int16_t TAVOR32_CALL TI0036_Write(const uint8_t *block, uint8_t *reply_byte);

/**
 * Reads a 10-byte block and the transponder's type byte.
 * @param block 10 bytes, written on success only.
 * @param type  1 byte, written on success only.
 * @return the frame command results.
 */
TAVOR32_API int16_t TAVOR32_CALL TI0036_Read(uint8_t *block, uint8_t *type);

/**
 * Has the reader compute its CRC-16 over @p count bytes.
 * @param data   @p count bytes, only read.
 * @param count  0 to 16; above 16 gives TAVOR32_ERR_RANGE and nothing is sent.
 * @param first  1 byte: the first result byte, on success only.
 * @param second 1 byte: the second result byte, on success only.
 * @return the frame command results, or TAVOR32_ERR_RANGE.
 */
TAVOR32_API int16_t TAVOR32_CALL TI0036_CalCRC16(const uint8_t *data, uint8_t count, uint8_t *first,
                                                 uint8_t *second);

/**
 * Reads the block again and again, up to @p attempts times, until the
 * reader's CRC-16 over all 10 bytes comes out zero.
 * @param block    10 bytes: receives the block of each successful read.
 * @param attempts 0 to 255.
 * @return TAVOR32_OK; TAVOR32_ERR_EXHAUSTED for 0 attempts or when every
 *         attempt failed; TAVOR32_ERR_TYPE when a block's type byte is not
 *         'R'; TAVOR32_ERR_NOT_OPEN; the result of a failing CRC exchange.
 */
TAVOR32_API int16_t TAVOR32_CALL TI0034_ReadRom(uint8_t *block, uint8_t attempts);

/* ------------------------------------------------------------------------ */
/* EM4100 and blocks                                                         */
/* ------------------------------------------------------------------------ */

/**
 * Reads the 4-byte code of the EM4100 tag in the field.
 * @param code 4 bytes, written on success only.
 * @return the frame command results.
 */
TAVOR32_API int16_t TAVOR32_CALL EM4100_ReadRom(uint8_t *code);

/**
 * Writes (mode 2) or reads (mode 3) one 4-byte block, 0 to 7.
 * @param unused1,unused2,unused3,unused4 not used; any values.
 * @param mode  2 to write, 3 to read; anything else gives TAVOR32_ERR_MODE
 *              before anything else is looked at.
 * @param block 0 to 7; above gives TAVOR32_ERR_RANGE, nothing sent.
 * @param data  4 bytes: mode 2 only reads them; mode 3 writes them on
 *              success only.
 * @return TAVOR32_OK_ZERO on success (a reader status byte of 0x00 or 0x80
 *         gives the same value); otherwise the frame command failures.
 */
TAVOR32_API int16_t TAVOR32_CALL Command57(uint32_t unused1, uint32_t unused2, uint32_t unused3,
                                           uint32_t unused4, uint8_t mode, uint8_t block, uint8_t *data);

/* ------------------------------------------------------------------------ */
/* Reader services                                                           */
/* ------------------------------------------------------------------------ */

/**
 * Makes the reader beep; @p parameter is sent unchanged.
 * @return the frame command results.
 */
TAVOR32_API int16_t TAVOR32_CALL AT88RF256_12_Beep(uint8_t parameter);

/** Sends the reader its power-on command. @return the frame command results. */
TAVOR32_API int16_t TAVOR32_CALL AT88RF256_12_PowerOn(void);

/** Sends the reader its power-off command. @return the frame command results. */
TAVOR32_API int16_t TAVOR32_CALL AT88RF256_12_PowerOff(void);

/**
 * Writes one byte of the reader's EEPROM at the location named by two bytes,
 * sent in this order and unchanged.
 * @param location1,location2 the location's two bytes.
 * @param data 1 byte, only read.
 * @return the frame command results.
 */
TAVOR32_API int16_t TAVOR32_CALL eeWriteByte(uint8_t location1, uint8_t location2, const uint8_t *data);

/**
 * Reads one byte of the reader's EEPROM.
 * @param location1,location2 the location's two bytes, sent in this order
 *                            and unchanged.
 * @param data 1 byte, written on success only.
 * @return the frame command results.
 */
TAVOR32_API int16_t TAVOR32_CALL eeReadByte(uint8_t location1, uint8_t location2, uint8_t *data);

/**
 * Copies the library's version text "V1.01 5/5/2002 (Tavor.dll)" with its
 * terminating zero. Touches no port; may be called at any time.
 * @param text 27 bytes.
 * @return TAVOR32_OK.
 */
TAVOR32_API int16_t TAVOR32_CALL GetRfDllVersion_0(char *text);

/**
 * Asks the reader for its 5-byte version.
 * @param version at least 7 bytes. On success bytes 0 to 4 receive the
 *                version (nothing after them is written, no terminator); on
 *                any other result bytes 0 to 6 receive the zero-terminated
 *                text "not connected" in the GBK code page:
 *                CE B4 C1 AC BD D3 00.
 * @return the frame command results.
 */
TAVOR32_API int16_t TAVOR32_CALL GetRfRwVersion_1(uint8_t *version);

/* ------------------------------------------------------------------------ */
/* Magnetic-stripe module (open the link with MG_OpenCommPort)               */
/* ------------------------------------------------------------------------ */

/**
 * Sends the module's clear sequence; waits for no answer.
 * @return TAVOR32_OK; TAVOR32_ERR_NOT_OPEN; TAVOR32_ERR_COMM when the write
 *         failed or was short.
 */
TAVOR32_API int16_t TAVOR32_CALL MG_CLE(void);

/**
 * Reads the magnetic card: clears, sends the read command, and waits up to
 * 5 s for the answer ESC 's', data, '?', FS ESC 'T' 'r', 'p'.
 * @param data  at least 60 bytes. Bytes 0 and 1 first take the answer head;
 *              data byte i goes to position i; the end mark, the tail and the
 *              final byte then go one after the other to position count. On
 *              success bytes 0 to count-1 hold the data and byte count holds
 *              'p'. No terminating zero.
 * @param count 1 byte: the number of data bytes (0 to 59), written as soon
 *              as the end mark has been found, so also before a bad tail
 *              (TAVOR32_ERR_COMM) or final byte (TAVOR32_ERR_MISMATCH).
 * @return TAVOR32_OK; TAVOR32_ERR_NO_ANSWER (nothing within 5 s, nothing
 *         written); TAVOR32_ERR_NO_REPLY (the wait failed);
 *         TAVOR32_ERR_NOT_OPEN; TAVOR32_ERR_COMM for a wrong head or tail
 *         byte or an answer byte that did not arrive within 1 s;
 *         TAVOR32_ERR_EXHAUSTED for 60 bytes without the end mark;
 *         TAVOR32_ERR_MISMATCH for a final byte other than 'p'.
 */
TAVOR32_API int16_t TAVOR32_CALL MG_CardRead(uint8_t *data, uint8_t *count);

/**
 * Writes @p count bytes to the magnetic card: clear sequence, write header,
 * the data, write trailer, each its own write; then waits up to 5 s for the
 * answer ESC 'T' 'r' 'p'.
 * @param data  @p count bytes to send; byte 0 must be writable even when the
 *              count is 0: each answer byte is read into it, so after the
 *              wait it holds the last answer byte read ('p' on success).
 *              Bytes 1 onward are never written.
 * @param count 0 to 255.
 * @return TAVOR32_OK; TAVOR32_ERR_NO_ANSWER; TAVOR32_ERR_NO_REPLY;
 *         TAVOR32_ERR_NOT_OPEN; TAVOR32_ERR_COMM for a wrong answer byte or
 *         one that did not arrive within 1 s; TAVOR32_ERR_MISMATCH for a
 *         final byte other than 'p'.
 */
TAVOR32_API int16_t TAVOR32_CALL MG_CardWrite(uint8_t *data, uint8_t count);

/* ======================================================================== */
/* Reader handles                                                            */
/* ======================================================================== */
/*
 * A reader is one port opened by tavor32_open. Each reader has its own port,
 * frame buffer, time-outs, lock and cancel signal, so a program can drive
 * several readers at once (an entry and an exit reader of a gate), each from
 * its own thread or all from one.
 *
 * Results. The functions below return TAVOR32_OK on success (block_write and
 * block_read too) and otherwise a negative tavor32_result. They differ from
 * the 33 legacy names in these ways:
 *   - a reply whose reader status byte is not 1 gives TAVOR32_ERR_REFUSED,
 *     never a value that could be mistaken for one of the library's own
 *     codes; tavor32_last_status() tells the status byte;
 *   - a device that went away gives TAVOR32_ERR_GONE, at once and on every
 *     later call on that reader, until it is closed and opened again;
 *   - a cancelled call gives TAVOR32_ERR_CANCELLED;
 *   - outputs are written on TAVOR32_OK only, never beyond the sizes stated,
 *     and inputs are never written;
 *   - runs that would pass the last page are refused with TAVOR32_ERR_RANGE
 *     before anything is sent.
 * Pointers must be valid for the sizes given; a null reader or buffer gives
 * TAVOR32_ERR_RANGE where a size is documented and nothing is sent.
 *
 * Threads. Any function may be called from any thread. Calls on one reader
 * are serialised by its lock and served in the order they arrive; calls on
 * different readers never wait for each other. tavor32_cancel and
 * tavor32_last_status take no lock.
 */

/** A reader opened by tavor32_open. Opaque. */
typedef struct tavor32_reader tavor32_reader;

/** Receives the traffic of a reader: every block written (@p direction 0)
 *  and every byte read (@p direction 1), on the calling thread of the
 *  command, as it happens. It runs while the command holds the reader's
 *  lock: a call on the same reader from it gives TAVOR32_ERR_REENTERED
 *  (tavor32_cancel, tavor32_last_status and tavor32_close excepted; see the
 *  file comment). */
typedef void (TAVOR32_CALL *tavor32_trace_fn)(void *user, int32_t direction /* 0 sent, 1 received */,
                                              const uint8_t *bytes, size_t count);

/** Receives the progress of a card image read: @p done of @p total bytes.
 *  Like the trace function it runs under the reader's lock, with the same
 *  rule for calls on that reader. */
typedef void (TAVOR32_CALL *tavor32_progress_fn)(void *user, uint32_t done, uint32_t total);

/** The library's version: (major << 16) | (minor << 8) | patch. */
TAVOR32_API uint32_t TAVOR32_CALL tavor32_version(void);

/** The library's version as text, "major.minor.patch". Never NULL. */
TAVOR32_API const char *TAVOR32_CALL tavor32_version_string(void);

/** A static English text for @p result, for every code above and for any
 *  other value ("unknown result"). Never NULL. */
TAVOR32_API const char *TAVOR32_CALL tavor32_strerror(int16_t result);

/**
 * Opens a reader.
 * @param port   "COM1" to "COM4", mapped exactly as the legacy open maps port
 *               1 to 4 (on POSIX the variable TAVOR32_COMn, else
 *               /dev/ttyS<n-1>; on Windows "COMn" for any n up to 255), or a
 *               device path: /dev/ttyUSB0, /dev/serial/by-id/..., or
 *               `\\.\COM12` on Windows; or a reader behind the network,
 *               "rfc2217://HOST:PORT" (Telnet with the COM-PORT option) or
 *               "socket://HOST:PORT" (raw TCP), HOST a name, an IPv4 address
 *               or [IPv6], on every platform (docs/network.md). Nothing falls
 *               back to another device.
 * @param baud   2400 (the tag reader) or 9600 (the magnetic-stripe module).
 * @param reader receives the reader; NULL on any failure.
 * @return TAVOR32_OK; TAVOR32_ERR_RANGE for another baud or a null @p port
 *         or @p reader; TAVOR32_ERR_OPEN for an empty or unknown name, a
 *         missing device, one held by another opener (this process and its
 *         default reader included), one not permitted, or one that could not
 *         be configured; for a network port also a malformed string, a
 *         connection refused or not made within 3 s, a server that does
 *         not agree the options and settings within 3 s more, and one that
 *         closes the connection at once (a reader another client holds).
 *         A socket:// open drops what the server passes on until it has
 *         been quiet for 50 ms: bytes the device sent while no client was
 *         connected.
 * The port is opened exclusively. One allocation per open, none per call.
 * On TAVOR32_ERR_OPEN, tavor32_last_open_failure() tells why.
 */
TAVOR32_API int16_t TAVOR32_CALL tavor32_open(const char *port, uint32_t baud, tavor32_reader **reader);

/** Why an open failed, as tavor32_last_open_failure() tells it. */
enum tavor32_open_reason {
    TAVOR32_OPEN_NONE = 0,            /**< no open has failed on this thread */
    TAVOR32_OPEN_NAME = 1,            /**< the name names no port (an unknown or malformed name, or a
                                           port variable TAVOR32_COMn that is set but empty) */
    TAVOR32_OPEN_MISSING = 2,         /**< no such device: nothing at the path, or no device behind it */
    TAVOR32_OPEN_PERMISSION = 3,      /**< the system refused access to the device (POSIX: EACCES,
                                           EPERM; on Linux, membership of the device's group) */
    TAVOR32_OPEN_HELD = 4,            /**< another program (or another reader) holds the port */
    TAVOR32_OPEN_NOT_SERIAL = 5,      /**< it is there, but it is no serial port */
    TAVOR32_OPEN_SETUP = 6,           /**< it opened, but its queues or line settings could not be set */
    TAVOR32_OPEN_NO_ADDRESS = 7,      /**< network: the server's name did not resolve */
    TAVOR32_OPEN_NO_CONNECTION = 8,   /**< network: the connection was refused, or the server cannot be
                                           reached */
    TAVOR32_OPEN_NO_ANSWER = 9,       /**< network: no answer within the limits: the connection not
                                           made within 3 s, or the options and line settings not agreed
                                           within 3 s more */
    TAVOR32_OPEN_SERVER_CLOSED = 10,  /**< network: the server closed the connection during the open
                                           (a reader another client holds) */
    TAVOR32_OPEN_SERVER_REFUSED = 11, /**< network: the server refused the COM-PORT option or the line
                                           settings */
    TAVOR32_OPEN_SYSTEM = 12          /**< anything else the system refused: out of memory, of file
                                           descriptors, or an error of its own */
};

/** A text buffer of this many bytes always holds the whole text of
 *  tavor32_last_open_failure(). */
#define TAVOR32_OPEN_FAILURE_TEXT_BYTES 1024

/**
 * Why the calling thread's most recent failed open failed: tavor32_open,
 * tavor32_probe and the legacy opens (AT88RF256_12_OpenCommPort,
 * MG_OpenCommPort, InitCommDev) all record it, in storage of the thread's
 * own. A successful open leaves it as it was; the result codes of the opens
 * do not change (TAVOR32_ERR_OPEN).
 *
 * The text names what was tried (the device path, or the server's host and
 * port), says what went wrong with the system's own words for its error, and
 * what to do where there is something to do, for example "/dev/ttyUSB0: no
 * permission to open it (group 'dialout'): add your user to the group, ...",
 * "... is held by another program", "... does not exist", "... is not a
 * serial device", "nothing listens on HOST port PORT: the connection was
 * refused ...". It is English, in UTF-8, and has no final full stop.
 *
 * @param text     receives the text with its terminating zero, cut at a
 *                 character boundary to fit @p size bytes
 *                 (TAVOR32_OPEN_FAILURE_TEXT_BYTES always suffice); "" when
 *                 no open has failed. May be NULL when @p size is 0.
 * @param size     bytes writable at @p text.
 * @param os_error NULL, or receives the system's error code: errno on POSIX,
 *                 the Win32 (or Winsock) error code on Windows; 0 when the
 *                 system reported none (a name that names no port, a server
 *                 that answered wrongly).
 * @return the reason, a tavor32_open_reason; TAVOR32_OPEN_NONE when no open
 *         has failed on this thread.
 * Takes no lock; safe from any thread (each sees its own). The record takes
 * no heap memory; on Windows the library has room for 128 threads' records
 * at once, and a thread beyond them reads TAVOR32_OPEN_NONE.
 */
TAVOR32_API int32_t TAVOR32_CALL tavor32_last_open_failure(char *text, size_t size, int32_t *os_error);

/** Closes a reader and frees it. A call in progress on it is cancelled first
 *  and waited for, and calls waiting for the reader end at once with
 *  TAVOR32_ERR_CANCELLED, sending nothing. From inside a callback of the
 *  reader's own call it cancels that call and closes the reader as the call
 *  returns. NULL is fine. The default reader is closed, not freed. Using the
 *  reader afterwards is the caller's fault. */
TAVOR32_API void TAVOR32_CALL tavor32_close(tavor32_reader *reader);

/**
 * Cancels the call in progress on @p reader, if any: it ends with
 * TAVOR32_ERR_CANCELLED within 50 ms and leaves the port open and usable.
 * With no call in progress it does nothing; a call that starts later is not
 * affected. Takes no lock: safe from any thread and, on POSIX, from a signal
 * handler.
 * @return TAVOR32_OK; TAVOR32_ERR_RANGE for NULL.
 */
TAVOR32_API int16_t TAVOR32_CALL tavor32_cancel(tavor32_reader *reader);

/** The reader behind the 33 legacy names. Never NULL; never freed. */
TAVOR32_API tavor32_reader *TAVOR32_CALL tavor32_default_reader(void);

/** The status byte of the last reply frame @p reader received (0 to 255), or
 *  -1 when it has received none since it was opened. A reader shared by
 *  several threads keeps one last status: the thread whose call was refused
 *  reads it before any other call on that reader. */
TAVOR32_API int16_t TAVOR32_CALL tavor32_last_status(const tavor32_reader *reader);

/**
 * Sets the trace function of @p reader; NULL turns tracing off. The change
 * waits for the call in progress on the reader, if any, to end.
 * @return TAVOR32_OK; TAVOR32_ERR_RANGE for a null reader;
 *         TAVOR32_ERR_REENTERED from inside a callback of the reader's own call.
 */
TAVOR32_API int16_t TAVOR32_CALL tavor32_set_trace(tavor32_reader *reader, tavor32_trace_fn fn, void *user);

/** @name Sizes and limits of the commands' arguments
 * The byte counts of the buffers below and the ranges of their numbers, for
 * callers that check arguments before they call (the buffers' declarations
 * give the same numbers).
 * @{ */
#define TAVOR32_PAGE_BYTES 4             /**< an AT88RF256-12 page */
#define TAVOR32_LAST_PAGE 7              /**< pages 0 to 7 may be read; 7 is the ROM page */
#define TAVOR32_LAST_WRITABLE_PAGE 6     /**< pages 0 to 6 may be written */
#define TAVOR32_CONFIG_BYTES 3           /**< the configuration bytes */
#define TAVOR32_PASSWORD_BYTES 4         /**< a password */
#define TAVOR32_CARD_IMAGE_BYTES 2048    /**< the card image */
#define TAVOR32_TI_BLOCK_BYTES 10        /**< a TI transponder's block */
#define TAVOR32_TI_CRC_MAX_BYTES 16      /**< the most bytes the reader's CRC-16 is computed over */
#define TAVOR32_EM4100_CODE_BYTES 4      /**< an EM4100 code */
#define TAVOR32_BLOCK_BYTES 4            /**< a block of the block commands */
#define TAVOR32_LAST_BLOCK 7             /**< blocks 0 to 7 */
#define TAVOR32_READER_VERSION_BYTES 5   /**< the reader's version */
#define TAVOR32_MAG_READ_MAX_BYTES 59    /**< the most data bytes of a magnetic card read */
#define TAVOR32_MAG_WRITE_MAX_BYTES 255  /**< the most data bytes of a magnetic card write */
/** @} */

/* Every function below may also return TAVOR32_ERR_NOT_OPEN (a reader whose
 * port is not open: the default reader before a legacy open),
 * TAVOR32_ERR_NO_REPLY (no reply began within 1 s), TAVOR32_ERR_COMM,
 * TAVOR32_ERR_REFUSED, TAVOR32_ERR_CANCELLED, TAVOR32_ERR_GONE and
 * TAVOR32_ERR_REENTERED, and TAVOR32_ERR_RANGE for a null reader or buffer.
 * Those that talk to the magnetic-stripe module say so. */

/** Makes the reader beep; @p parameter is sent unchanged. */
TAVOR32_API int16_t TAVOR32_CALL tavor32_beep(tavor32_reader *r, uint8_t parameter);
/** Sends the reader its power-on command. */
TAVOR32_API int16_t TAVOR32_CALL tavor32_power_on(tavor32_reader *r);
/** Sends the reader its power-off command. */
TAVOR32_API int16_t TAVOR32_CALL tavor32_power_off(tavor32_reader *r);
/** Writes @p value to the reader's EEPROM at the location named by two bytes. */
TAVOR32_API int16_t TAVOR32_CALL tavor32_eeprom_write(tavor32_reader *r, uint8_t location1, uint8_t location2,
                                                      uint8_t value);
/** Reads one byte of the reader's EEPROM into @p value (1 byte, on success). */
TAVOR32_API int16_t TAVOR32_CALL tavor32_eeprom_read(tavor32_reader *r, uint8_t location1, uint8_t location2,
                                                     uint8_t *value);
/** Reads the reader's 5 version bytes (no terminator, no fallback text). */
TAVOR32_API int16_t TAVOR32_CALL tavor32_reader_version(tavor32_reader *r, uint8_t version[5]);

/** Writes one 4-byte page, 0 to 6 (else TAVOR32_ERR_RANGE, nothing sent),
 *  with one second attempt after a failed first. */
TAVOR32_API int16_t TAVOR32_CALL tavor32_page_write(tavor32_reader *r, uint8_t page_number, const uint8_t page[4]);
/** Reads one 4-byte page, 0 to 7 (else TAVOR32_ERR_RANGE). The read request is
 *  exchanged twice, as the reader expects; @p page is written only when both
 *  exchanges succeeded, with the first reply's bytes. */
TAVOR32_API int16_t TAVOR32_CALL tavor32_page_read(tavor32_reader *r, uint8_t page_number, uint8_t page[4]);
/**
 * Writes @p length bytes over consecutive pages from @p first_page. A run
 * that would pass page 6 is refused with TAVOR32_ERR_RANGE before anything is
 * sent. A partial final page is read first, and only the run's bytes in it
 * change: the tag's other bytes there are kept. Length 0 sends nothing.
 */
TAVOR32_API int16_t TAVOR32_CALL tavor32_data_write(tavor32_reader *r, uint8_t first_page, const uint8_t *data,
                                                    size_t length);
/** Reads @p length bytes from consecutive pages from @p first_page into
 *  @p data, which receives exactly @p length bytes, on success only. A run
 *  that would pass page 7 is refused with TAVOR32_ERR_RANGE before anything
 *  is sent. */
TAVOR32_API int16_t TAVOR32_CALL tavor32_data_read(tavor32_reader *r, uint8_t first_page, uint8_t *data,
                                                   size_t length);
/** Reads page 7, the ROM page, into @p rom (4 bytes). */
TAVOR32_API int16_t TAVOR32_CALL tavor32_rom_read(tavor32_reader *r, uint8_t rom[4]);
/** Writes the tag's lock byte; bit 7 is always sent set. */
TAVOR32_API int16_t TAVOR32_CALL tavor32_lock_write(tavor32_reader *r, uint8_t lock);
/** Writes the tag's three configuration bytes. */
TAVOR32_API int16_t TAVOR32_CALL tavor32_config_write(tavor32_reader *r, const uint8_t config[3]);
/** Writes a 4-byte password; a failed reply is followed by one second attempt. */
TAVOR32_API int16_t TAVOR32_CALL tavor32_password_write(tavor32_reader *r, const uint8_t password[4]);
/** Presents a 4-byte password to the tag: TAVOR32_ERR_REFUSED when the reader
 *  refuses it. */
TAVOR32_API int16_t TAVOR32_CALL tavor32_password_check(tavor32_reader *r, const uint8_t password[4]);
/** Sends the chip-disable command. */
TAVOR32_API int16_t TAVOR32_CALL tavor32_chip_disable(tavor32_reader *r);
/**
 * Reads the reader's 2048-byte card image (about 8.5 s at 2400 baud) into
 * @p image, on success only. @p fn (may be NULL) is called on the calling
 * thread as bytes arrive, at least every 128 bytes, the last time with
 * done == total == 2048 when the last image byte has come (its sum byte,
 * which decides the result, follows). The reader may take up to 30 s for
 * each byte: one that falls silent part-way ends the call with
 * TAVOR32_ERR_COMM after that long, unless it is cancelled.
 */
TAVOR32_API int16_t TAVOR32_CALL tavor32_card_image_read(tavor32_reader *r, uint8_t image[2048],
                                                         tavor32_progress_fn fn, void *user);

/** Writes a 10-byte TI block; TAVOR32_ERR_MISMATCH when the echo differs.
 *  @p reply_byte (1 byte) receives the reply's byte after the status, on
 *  success only. */
TAVOR32_API int16_t TAVOR32_CALL tavor32_ti_write(tavor32_reader *r, const uint8_t block[10], uint8_t *reply_byte);
/** Reads a 10-byte TI block and its type byte. */
TAVOR32_API int16_t TAVOR32_CALL tavor32_ti_read(tavor32_reader *r, uint8_t block[10], uint8_t *type);
/** Has the reader compute its CRC-16 over @p count (0 to 16, else
 *  TAVOR32_ERR_RANGE) bytes; @p crc receives the two result bytes in the
 *  order of the reply. */
TAVOR32_API int16_t TAVOR32_CALL tavor32_ti_crc(tavor32_reader *r, const uint8_t *data, size_t count,
                                                uint8_t crc[2]);
/**
 * Reads the TI block up to @p attempts times (1 to 255; 0 is TAVOR32_ERR_RANGE)
 * until the reader's CRC-16 over all 10 bytes comes out zero.
 * @return TAVOR32_OK with the block; TAVOR32_ERR_TYPE for a type byte other
 *         than 'R'; TAVOR32_ERR_EXHAUSTED when every attempt failed.
 */
TAVOR32_API int16_t TAVOR32_CALL tavor32_ti_read_checked(tavor32_reader *r, uint8_t block[10], uint8_t attempts);

/** Reads the 4-byte code of the EM4100 tag in the field. */
TAVOR32_API int16_t TAVOR32_CALL tavor32_em4100_read(tavor32_reader *r, uint8_t code[4]);
/** Writes one 4-byte block, 0 to 7 (else TAVOR32_ERR_RANGE). */
TAVOR32_API int16_t TAVOR32_CALL tavor32_block_write(tavor32_reader *r, uint8_t block, const uint8_t data[4]);
/** Reads one 4-byte block, 0 to 7 (else TAVOR32_ERR_RANGE). */
TAVOR32_API int16_t TAVOR32_CALL tavor32_block_read(tavor32_reader *r, uint8_t block, uint8_t data[4]);

/** Magnetic-stripe module: sends the clear sequence; waits for no answer. */
TAVOR32_API int16_t TAVOR32_CALL tavor32_mag_clear(tavor32_reader *r);
/**
 * Magnetic-stripe module: reads the card, waiting up to 5 s for a swipe.
 * @param r        the reader.
 * @param data     receives the data bytes (0 to 59), on success only.
 * @param capacity bytes writable at @p data.
 * @param length   receives the number of data bytes; when @p capacity is too
 *                 small the result is TAVOR32_ERR_RANGE and @p length gives
 *                 the size needed. The card has been read by then and the
 *                 swipe is spent: a capacity of 59 never falls short.
 * @return TAVOR32_OK; TAVOR32_ERR_NO_ANSWER when nothing came within 5 s;
 *         TAVOR32_ERR_EXHAUSTED for 60 bytes without the end mark;
 *         TAVOR32_ERR_MISMATCH for a final byte other than 'p';
 *         TAVOR32_ERR_RANGE; the failures above.
 */
TAVOR32_API int16_t TAVOR32_CALL tavor32_mag_read(tavor32_reader *r, uint8_t *data, size_t capacity,
                                                  size_t *length);
/**
 * Magnetic-stripe module: writes @p length bytes (0 to 255, else
 * TAVOR32_ERR_RANGE) to the card and waits up to 5 s for the module's answer.
 * @p data is only read.
 * @return TAVOR32_OK; TAVOR32_ERR_NO_ANSWER; TAVOR32_ERR_MISMATCH; the
 *         failures above.
 */
TAVOR32_API int16_t TAVOR32_CALL tavor32_mag_write(tavor32_reader *r, const uint8_t *data, size_t length);

/* ======================================================================== */
/* Finding the reader                                                        */
/* ======================================================================== */
/*
 * tavor32_list_ports tells which serial ports the machine has and what each
 * one is; tavor32_probe asks one port whether the reader is on it.
 *
 * Listing opens no port and sends nothing: it reads what the system records
 * of its ports (sysfs on Linux; the device manager's Ports class and the
 * registry on Windows). Probing opens the one port it is given and sends it
 * the reader's version query, which a reader answers without changing
 * anything. Another device on that port may take those 4 bytes for something
 * else, and a port may carry the system console, so probe a port only where
 * the user allows it: a USB adapter the user has plugged in, or a port the
 * user names. docs/ports.md says more.
 *
 * The texts of a record are UTF-8 with a terminating zero; a text too long
 * for its field is cut at a character boundary. A name is never cut: a port
 * whose name would not fit is not listed under that name (see name below).
 */

/** Bytes of the name and device fields, terminating zero included. */
#define TAVOR32_PORT_NAME_SIZE 256
/** Bytes of each text field of tavor32_port_info, terminating zero included. */
#define TAVOR32_PORT_TEXT_SIZE 128

/** What kind of port a listed port is. */
enum tavor32_port_kind {
    TAVOR32_PORT_OTHER = 0,    /**< any other port: Bluetooth, virtual, or of a kind not known */
    TAVOR32_PORT_USB = 1,      /**< a USB serial adapter or a USB CDC-ACM device: the USB
                                    fields are filled in as far as the device tells them */
    TAVOR32_PORT_PLATFORM = 2  /**< a serial port of the machine itself: a UART on the board,
                                    an ACPI or PCI serial port. Often a console or another
                                    device: probe it only when the user names it */
};

/** tavor32_port_info.flags: the system console is on this port (Linux). Never
 *  probe it: the bytes would go to the console. */
#define TAVOR32_PORT_CONSOLE 0x1u

/** One port as tavor32_list_ports tells it. Every field is filled in; a text
 *  that the system does not know is empty, a number 0. */
typedef struct tavor32_port_info {
    /** The name to give tavor32_open and tavor32_probe. Linux: the stable link
     *  /dev/serial/by-id/... where udev made one (the same name whichever
     *  socket the adapter is in), else the device node. Windows: "COMn". */
    char name[TAVOR32_PORT_NAME_SIZE];
    /** The device node: /dev/ttyUSB0, /dev/ttyACM0, /dev/ttyS1; on Windows
     *  the device path `\\.\COMn`. */
    char device[TAVOR32_PORT_NAME_SIZE];
    /** What the port is, for people: the USB product string (with the
     *  interface's name where the device gives one), or "Serial port ttyS1";
     *  on Windows the device manager's name, "USB Serial Port (COM3)". */
    char description[TAVOR32_PORT_TEXT_SIZE];
    /** USB: the device's manufacturer string. Windows: the manufacturer that
     *  the port's driver names. */
    char manufacturer[TAVOR32_PORT_TEXT_SIZE];
    /** USB: the device's product string. */
    char product[TAVOR32_PORT_TEXT_SIZE];
    /** USB: the device's serial number, where it has one. */
    char serial_number[TAVOR32_PORT_TEXT_SIZE];
    /** Where the device is attached. Linux, USB: the bus and port path,
     *  "1-1.2" ("1-1.2:1.0" with the interface, for a device with several);
     *  other ports: the device's own name (a PCI address, a PNP node).
     *  Windows: the device manager's location, "Port_#0002.Hub_#0001". */
    char location[TAVOR32_PORT_TEXT_SIZE];
    /** The driver that serves the port: ftdi_sio, cp210x, cdc_acm, serial;
     *  on Windows its service name, FTSER2K, usbser, Serial. */
    char driver[TAVOR32_PORT_TEXT_SIZE];
    uint16_t vendor_id;   /**< USB vendor id, else 0 */
    uint16_t product_id;  /**< USB product id, else 0 */
    int32_t kind;         /**< a tavor32_port_kind */
    uint32_t flags;       /**< TAVOR32_PORT_CONSOLE, or 0 */
} tavor32_port_info;

/**
 * Lists the machine's serial ports, ordered by device node (numbers in
 * their numeric order: COM2 before COM10). Ports of pseudo-terminals and
 * virtual consoles are never listed, nor, on Linux, a ttyS port with no UART
 * behind it.
 * @param ports    receives up to @p capacity records; may be NULL when
 *                 @p capacity is 0. Records past the ones listed are not
 *                 written.
 * @param capacity records writable at @p ports.
 * @param count    receives the number of ports the machine has. When it is
 *                 larger than @p capacity the array was too small: the first
 *                 @p capacity ports are in it, and a call with room for
 *                 @p count gets them all (a port may come or go between the
 *                 two calls).
 * @return TAVOR32_OK; TAVOR32_ERR_RANGE for a null @p count, or a null
 *         @p ports with a capacity; TAVOR32_ERR_OPEN when the system's
 *         record of its ports cannot be read (Linux: no /sys/class/tty).
 * No port is opened. Safe from any thread.
 */
TAVOR32_API int16_t TAVOR32_CALL tavor32_list_ports(tavor32_port_info *ports, size_t capacity, size_t *count);

/**
 * Asks the port @p port whether the reader is on it: opens it exclusively at
 * the reader's speed (2400 baud, 8N1, binary), sends the reader's version
 * query and nothing else, waits for the answer, and closes the port. The
 * port's line settings are put back as they were, and a port that another
 * program holds is left alone.
 * @param port    a local serial port: Linux, a device path (/dev/ttyUSB0,
 *                /dev/serial/by-id/...); Windows, "COMn" or `\\.\COMn`.
 *                Network ports are not probed.
 * @param version receives the reader's 5 version bytes on TAVOR32_OK only
 *                (as tavor32_reader_version gives them).
 * @return TAVOR32_OK: the reader answered;
 *         TAVOR32_ERR_NO_REPLY: nothing answered within 0.3 s: no reader
 *         (or one without power);
 *         TAVOR32_ERR_COMM: something answered, but not as the reader does
 *         (or the port's flow control held the query back): no reader. Any
 *         answer is judged within 0.5 s of the query;
 *         TAVOR32_ERR_REFUSED: a reader answered in its framing with a status
 *         byte other than 1;
 *         TAVOR32_ERR_OPEN: the port could not be opened or set up: missing,
 *         held by another program, not permitted, or not a serial port; also
 *         a name that is not a local port (tavor32_last_open_failure() tells
 *         which);
 *         TAVOR32_ERR_GONE: the device went away during the probe;
 *         TAVOR32_ERR_RANGE: a null @p port or @p version.
 * Safe from any thread; probes of different ports may run at once.
 */
TAVOR32_API int16_t TAVOR32_CALL tavor32_probe(const char *port, uint8_t version[5]);

#ifdef __cplusplus
}
#endif

#endif /* TAVOR32_H */
