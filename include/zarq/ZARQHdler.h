/*
 * ZARQHdler: asks whether files are known to a reputation service.
 *
 * A host fills a configuration with ZarqLoadDefaultGlobalConfigEx, starts the handler with ZarqHandlerInitializeEx,
 * names its scan server with ZarqSetServerConfigEx, calls ZarqQuery from as many threads as it likes, and ends with
 * ZarqHandlerDeinitialize.
 *
 * Unless a function says otherwise:
 *  - it may be called from any thread at any time, also before the handler is started and from inside a callback;
 *  - it answers ZARQ_OK, or ZARQ_ERR_INVALID_ARGUMENT for a null pointer, ZARQ_ERR_NOT_INITIALIZED when the
 *    configuration could not be created, ZARQ_CRC0_OUT_OF_MEMORY when memory ran out, and ZARQ_ERR_SYSTEM for any other
 *    unexpected failure;
 *  - it reads the structures and texts that it is given during the call only: the caller keeps them;
 *  - a value in "ZARQHdler.ini", in the folder of the host's executable, wins over the host's;
 *  - a setter ignores a value that is out of range, and still answers ZARQ_OK. A change applies to what starts later.
 *
 * Texts are UTF-16. One that fills its field without a terminator is cut by one character.
 * A thread must not be cancelled inside a call, and a forked child must not use its parent's handler: to the child it
 * is a handler that does not run, whose files are its parent's.
 *
 * The header is C99 and C++98, and compiles at every later level of both; from C11 and C++11 on it also checks the
 * structures' layout at compile time.
 */
#ifndef ZARQ_ZARQHDLER_H
#define ZARQ_ZARQHDLER_H

#include <stddef.h>
#include <stdint.h>
#include <uchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZARQ_API __attribute__((visibility("default")))

/* The version of this header and of its library, whose SONAME carries the major: libZARQHdler.so.2. */
#define ZARQ_VERSION_MAJOR 2
#define ZARQ_VERSION_MINOR 1
#define ZARQ_VERSION_PATCH 1071

/* ---- Results ---------------------------------------------------------------------------------------------------- */

typedef uint32_t ZarqResult;

#define ZARQ_OK 0U
#define ZARQ_OK_WITHOUT_OPENSSL_LOCKS 0x20000012U /* started, with IsDisableRegOpenSSLMtCallback in force */

#define ZARQ_ERR_CURL_INIT 0x20000001U             /* libcurl could not be set up */
#define ZARQ_ERR_STOP_EVENT 0x20000002U            /* another handler of this user runs, or its folder is unsafe */
#define ZARQ_ERR_PORT_SERVER 0x20000005U           /* the local port could not be opened */
#define ZARQ_ERR_NOT_INITIALIZED 0x20000006U       /* the handler, or the object asked for, does not exist */
#define ZARQ_CHK_SERVER_NETWORK_ERROR 0x20000007U  /* the request failed */
#define ZARQ_CHK_SERVER_SERVER_ERROR 0x20000008U   /* the server answered with an unexpected HTTP status */
#define ZARQ_CHK_SERVER_INTEGRITY 0x20000009U      /* the answer is not a scan server's */
#define ZARQ_ERR_GLOBAL_CONFIG_VERSION 0x2000000AU /* unsupported version of ZARQ_GLOBAL_CONFIG_EX */
#define ZARQ_ERR_ALREADY_INITIALIZED 0x2000000BU
#define ZARQ_ERR_INVALID_ARGUMENT 0x2000000CU
#define ZARQ_ERR_SYSTEM 0x2000000DU /* a file or another resource of the system failed */
#define ZARQ_ERR_UPDATE_RUNNING 0x2000000FU
#define ZARQ_ERR_ABORTED 0x20000010U /* stopped by the progress callback or by ZarqHandlerDeinitialize */
#define ZARQ_ERR_OPENSSL_LOCKS 0x20000011U
#define ZARQ_ERR_SERVER_CONFIG_VERSION 0x20000013U /* unsupported version of ZARQ_SERVER_CONFIG_EX */
#define ZARQ_ERR_SSL_OPT_VERSION 0x20000014U       /* unsupported version of ZARQ_SSL_OPT_EX */
#define ZARQ_ERR_NOT_SUPPORTED 0x20000016U
#define ZARQ_ERR_CHECKSUM 0x20000017U
#define ZARQ_ERR_FILE_FORMAT 0x20000018U
#define ZARQ_ERR_VERSION_SEQUENCE 0x20000019U /* a diff does not follow on; a block passes the version asked for */
#define ZARQ_ERR_END_OF_FILE 0x2000001BU

/* Crc0Status: the pattern store's own codes. A host meets them as the result of an update. */
#define ZARQ_CRC0_COUNT_MISMATCH 204U /* the diff does not fit the local pattern */
#define ZARQ_CRC0_NOT_WRITABLE 308U
#define ZARQ_CRC0_SHORT_WRITE 326U
#define ZARQ_CRC0_OUT_OF_MEMORY 328U
#define ZARQ_CRC0_PATTERN_IN_USE 334U /* readers kept the old pattern for too long */
#define ZARQ_CRC0_OUT_OF_RANGE 337U
#define ZARQ_CRC0_UNSUPPORTED_BLOCK 341U
#define ZARQ_CRC0_NO_PATTERN 344U
#define ZARQ_CRC0_NO_MAIN_TABLE 346U

/* ZarqQuery's own answers. */
#define ZARQ_QUERY_MORE_DATA 1U                /* call again with the same bucket ID for the rest */
#define ZARQ_QUERY_FAILED 0xFFFFFFFFU          /* no key, or no usable answer from the server */
#define ZARQ_QUERY_TIMEOUT 0xFFFFFFFEU         /* no bucket or no answer in time; also the asynchronous answer */
#define ZARQ_QUERY_BAD_BUCKET 0xFFFFFFFDU      /* continued reading of a bucket that is not held */
#define ZARQ_QUERY_NO_LOCAL_RESULT 0xFFFFFFFCU /* local scan, and only the server could tell */

/* ---- Configuration structures ----------------------------------------------------------------------------------- */

#define ZARQ_MAX_PATH 260
#define ZARQ_MAX_TEXT 1024
#define ZARQ_MAX_CREDENTIAL 64

typedef enum ZarqScanMode {
  ZARQ_SCAN_MODE_LUMO = 0, /* pattern, cache, then the scan server */
  ZARQ_SCAN_MODE_LOCAL = 1 /* pattern and cache only */
} ZarqScanMode;

/* Each version adds fields at the end. The library touches only those of the version that the structure names. */
typedef struct _ZARQ_GLOBAL_CONFIG_EX {
  uint64_t Reserved;
  uint64_t Version;                  /* 1 to 5 */
  uint64_t CacheBucketSize;          /* entries of the result cache, 1 to 100000; at most 32766 are used */
  char16_t PtnPath[ZARQ_MAX_PATH];   /* existing folder of "crcz.ptn" and "curl-ca-bundle.crt" */
  char16_t TmpPath[ZARQ_MAX_PATH];   /* folder of downloads and of the disk-space reserve */
  char16_t CachePath[ZARQ_MAX_PATH]; /* folder of "cache.dat" */
  uint32_t ThreadCnt;                /* query workers, 1 to 50 */
  uint32_t LPCThreadCnt;             /* workers of the local port, 1 to 50 */
  uint32_t ScanMode;                 /* a ZarqScanMode */
  uint64_t DiskSizeToReserve;        /* MiB held back for updates, below 2048; 0 for none */
  uint32_t KXMode;                   /* 1: no local port, and other handlers may run beside this one; else 0 */
  uint8_t EnablePqlLog;              /* write the query log "zarq.dat" */
  uint8_t IsDisableRegOpenSSLMtCallback;
  /* version 2 */
  uint8_t DisableResume;         /* start every download over */
  int32_t ResumeMaxRetry;        /* 1 to 500, else 10: resumptions of a download while a newer version is wanted */
  int32_t ResumeRetryExpiredDay; /* 1 to 14, else 3: days after which a partial download is dropped */
  /* version 3 */
  char16_t PqlLogPath[ZARQ_MAX_PATH]; /* folder of the query log; empty for the executable's */
  /* version 4: the diffs are merged into the main table when they exceed either limit. Taken as given: 0 merges at
     every update. */
  uint32_t FullMergeMaxVersion;
  uint32_t FullMergeMaxCount;
  /* version 5 */
  uint32_t UpdateTimeout; /* seconds for one background download, at most 86400, else 1800; 0 for no limit */
} ZARQ_GLOBAL_CONFIG_EX;

#define ZARQ_GLOBAL_CONFIG_VERSION 5

typedef struct _ZARQ_SERVER_CONFIG_EX {
  uint64_t Version;                   /* 1 */
  char16_t ServerPath[ZARQ_MAX_TEXT]; /* such as "https://scan.example/ss/" */
  uint8_t UseProxy;
  char16_t Proxy[ZARQ_MAX_TEXT];
  uint32_t ProxyPort;
  char16_t ProxyUser[ZARQ_MAX_CREDENTIAL];
  char16_t ProxyPassword[ZARQ_MAX_CREDENTIAL];
} ZARQ_SERVER_CONFIG_EX;

/*
 * VerifyPeer is 0 by default, and 0 means that ANY certificate with the server's name is accepted: whoever sits between
 * the host and the server can forge answers and patterns. To verify, set it to 1 and put the authorities to trust into
 * "curl-ca-bundle.crt" in PtnPath. Until a host sets TLS options, queries and background updates verify against the
 * system's authorities.
 *
 * The bundle is read again before each transfer, so a renewed one takes effect at the next. It vouches only when it is
 * a regular file of the handler's user or of root that neither its group nor others may write, of at most
 * ZARQ_MAX_CA_BUNDLE_SIZE bytes, reached through links of that user or of root alone: any other, like a missing one,
 * vouches for nobody, and verified transfers fail.
 */
#define ZARQ_MAX_CA_BUNDLE_SIZE 8000000U
typedef struct _ZARQ_SSL_OPT_EX {
  uint64_t Version; /* 1 */
  uint32_t VerifyPeer;
  char16_t CipherList[ZARQ_MAX_TEXT]; /* in OpenSSL's syntax */
} ZARQ_SSL_OPT_EX;

/* The older, unversioned forms. */
typedef struct _ZARQ_GLOBAL_CONFIG {
  uint32_t Reserved;
  uint32_t CacheBucketSize;
  char16_t PtnPath[ZARQ_MAX_PATH];
  char16_t TmpPath[ZARQ_MAX_PATH];
  char16_t CachePath[ZARQ_MAX_PATH];
  uint32_t ThreadCnt;
  uint32_t LPCThreadCnt;
  uint32_t ScanMode;
  uint32_t DiskSizeToReserve;
  uint32_t KXMode;
} ZARQ_GLOBAL_CONFIG;

typedef struct _ZARQ_SERVER_CONFIG {
  char16_t ServerPath[ZARQ_MAX_TEXT];
  uint8_t UseProxy;
  char16_t Proxy[ZARQ_MAX_TEXT];
  uint32_t ProxyPort;
  char16_t ProxyUser[ZARQ_MAX_CREDENTIAL];
  char16_t ProxyPassword[ZARQ_MAX_CREDENTIAL];
} ZARQ_SERVER_CONFIG;

/*
 * Fill a structure of the given version with the defaults, and set its Version. An unknown version answers that
 * structure's ZARQ_ERR_*_VERSION and writes nothing. `size` is the size of *config, or 0 for unchecked; one too small
 * for the version is an invalid argument. The default folders are the host's executable's, and its "Temp" subfolder
 * for downloads.
 */
ZARQ_API ZarqResult ZarqLoadDefaultGlobalConfigEx(uint32_t version, uint32_t size, ZARQ_GLOBAL_CONFIG_EX* config);
ZARQ_API ZarqResult ZarqLoadDefaultServerConfigEx(uint32_t version, ZARQ_SERVER_CONFIG_EX* server);
ZARQ_API ZarqResult ZarqLoadDefaultSSLOptionEx(uint32_t version, ZARQ_SSL_OPT_EX* options);

/* ---- Start and stop --------------------------------------------------------------------------------------------- */

/*
 * Starts the handler. It runs after ZARQ_OK and after ZARQ_OK_WITHOUT_OPENSSL_LOCKS, and after nothing else; a start
 * that fails leaves nothing running. A missing pattern is no error: the first answer of the server brings one. Other
 * answers: ZARQ_ERR_ALREADY_INITIALIZED, ZARQ_ERR_GLOBAL_CONFIG_VERSION, ZARQ_ERR_STOP_EVENT, ZARQ_ERR_CURL_INIT,
 * ZARQ_ERR_OPENSSL_LOCKS, ZARQ_ERR_PORT_SERVER. The older form starts with the defaults for the fields it lacks.
 *
 * Every start forgets the event callback, and a start after a stop begins from the default settings again. So register
 * that callback, and set the server and the TLS options, after the start.
 */
ZARQ_API ZarqResult ZarqHandlerInitializeEx(const ZARQ_GLOBAL_CONFIG_EX* config);
ZARQ_API ZarqResult ZarqHandlerInitialize(const ZARQ_GLOBAL_CONFIG* config);

/*
 * Stops the handler and writes "cache.dat". Calls that are still running end with a failure; buckets that the host
 * holds stay valid. A thread that a callback keeps busy is given up after 10 seconds (31 for the local port's). It may
 * be called from the event callback. Always answers ZARQ_OK.
 * Like every stop, also one that finds no handler running has the next start begin anew from the built-in values and
 * "ZARQHdler.ini": what the setters set before it is lost then (a query time-out set before the first start is back to
 * its default), though the getters show it until that start. It does nothing at all before the first call that uses
 * the settings, and in a forked child of the process that runs the handler.
 */
ZARQ_API ZarqResult ZarqHandlerDeinitialize(void);

/* ---- Queries ---------------------------------------------------------------------------------------------------- */

/* Key types. Only CRC keys, of ZARQ_CRC_KEY_SIZE bytes, can be answered by the pattern. */
#define ZARQ_KEY_LCRC 0x4C435243U
#define ZARQ_KEY_NAME 0x4E414D45U
#define ZARQ_KEY_IDX 0x494458U
#define ZARQ_KEY_VID 0x564944U
#define ZARQ_CRC_KEY_SIZE 16U
/*
 * The longest key that a request can carry. A type other than these four whose code has more than four hexadecimal
 * digits allows one byte fewer with five or six digits, and two fewer with seven or eight.
 */
#define ZARQ_MAX_KEY_SIZE 509U

#define ZARQ_NO_BUCKET UINT64_MAX

#define ZARQ_QUERY_FLAG_ASYNC 1U        /* with AsyncRequest 1 and ZarqSetEnableORLAAsyncScanMode: do not wait */
#define ZARQ_QUERY_FLAG_COLLECT_KEYS 2U /* with ZarqSetEnableReportCRC0: append CRC keys to KeyArray */
#define ZARQ_QUERY_STATE_PENDING 2U

typedef struct _ZARQ_QUERY_CONTEXT {
  uint64_t Reserved1;
  /* Out, with the asynchronous answer: the average time of the requests to the server since the start, in whole ms,
     or 1000 before the first has been timed. It is 0 when they took less than 1 ms, so a host that waits for it
     before asking again keeps a least wait of its own. */
  uint32_t EstimatedWaitMs;
  uint32_t Flags;        /* in: ZARQ_QUERY_FLAG_* */
  uint32_t AsyncRequest; /* in */
  uint32_t State;        /* out: ZARQ_QUERY_STATE_PENDING with the asynchronous answer */
  uint64_t Reserved2;
  uint32_t KeyCapacity; /* in: keys that KeyArray can take */
  uint32_t KeyCount;    /* in and out: keys stored */
  uint32_t KeyTotal;    /* in and out: keys seen, stored or not */
  uint32_t Reserved3;
  uint8_t* KeyArray;
} ZARQ_QUERY_CONTEXT;

/*
 * Asks about one key; any number of threads may ask at once. `context` may be null; `reserved` is not read. Without a
 * running handler it waits for the query time-out and answers ZARQ_QUERY_TIMEOUT.
 *
 * Set *bucketId to 0, and either
 *  - *buffer to your memory and *length to its size: the answer is copied there. After ZARQ_QUERY_MORE_DATA call again
 *    with *bucketId unchanged for the next piece; or
 *  - *buffer to null and *length to 0: *buffer then points to the whole answer, until the bucket is freed.
 *
 * *length becomes the number of bytes delivered: ZARQ_OK with 0 bytes means that the key is not known. Whatever the
 * result, end by passing *bucketId to ZarqFreeBucket; it is ZARQ_NO_BUCKET when nothing is held. There are 99 buckets,
 * and a query that needs one waits for it, and then for the server, up to the query time-out each.
 *
 * A null or empty key answers ZARQ_QUERY_FAILED; a null bucketId, buffer or length, ZARQ_ERR_INVALID_ARGUMENT, and so
 * does at once a key too long for a request (ZARQ_MAX_KEY_SIZE), whatever the pattern holds. An LCRC key of another
 * length than ZARQ_CRC_KEY_SIZE counts as absent from a loaded pattern. With ZARQ_QUERY_FLAG_ASYNC in force, a key that
 * needs the server answers ZARQ_QUERY_TIMEOUT at once, with the context's State and EstimatedWaitMs.
 */
ZARQ_API ZarqResult ZarqQuery(ZARQ_QUERY_CONTEXT* context, uint32_t keyType, const uint8_t* key, uint32_t keyLength,
                              uint8_t** buffer, uint32_t* length, uint64_t reserved, uint64_t* bucketId);

/*
 * Gives a bucket back. ZARQ_NO_BUCKET, numbers outside 1 to 99 and the number of a bucket that is free are ignored.
 * Free each bucket once: its number goes to the next query that needs a bucket, and a second free, which no number can
 * tell from the first, then gives that query's bucket back under it, and its caller may read another key's answer with
 * ZARQ_OK.
 */
ZARQ_API ZarqResult ZarqFreeBucket(uint64_t reserved, uint64_t bucketId);

/* Empties the result cache, without a report to the CRC-diff callback. */
ZARQ_API void ZarqCachePurge(void);

/* The oldest scan engine that can use this library, as four numbers. */
ZARQ_API ZarqResult ZarqGetMinimalKORAXVerRequired(uint64_t reserved1, uint64_t reserved2, uint32_t version[4]);

/* ---- Callbacks -------------------------------------------------------------------------------------------------- */
/*
 * A record, and all that it points to, is valid only during the call. Registering replaces the function and its
 * context, which is passed back unchanged; a null function turns the callback off. A call already under way may still
 * finish after its function has been replaced, with the old context: registering does not wait for it. So a context
 * that the host replaced may be freed once ZarqHandlerDeinitialize has returned, which ends the handler's threads (save
 * one that a callback keeps busy past its time), and once the host's own calls begun before the replacement have
 * returned: the sync-query callback runs inside ZarqQuery, the CRC-diff callback inside ZarqTryUpdate* too. Only a
 * start forgets a callback, and only the event callback.
 * A callback may end its thread with pthread_exit, as an interpreter that shuts down does: that thread alone ends, a
 * query that it was serving fails, and the handler does without it until the next start.
 */

typedef enum ZarqHandlerEventType {
  ZARQ_EVENT_PATTERN_UPDATED = 0, /* Code: the new version */
  ZARQ_EVENT_QUERY_TIMEOUT = 1,
  ZARQ_EVENT_BAD_RESPONSE = 2,   /* Code: the HTTP status */
  ZARQ_EVENT_REQUEST_FAILED = 3, /* Code: libcurl's */
  ZARQ_EVENT_QUERY_SENT = 6,     /* Text: the URL; Code: its length */
  ZARQ_EVENT_QUERY_ANSWERED = 7  /* Text: the answer as it arrived, in hexadecimal; Code: the text's length */
} ZarqHandlerEventType;

typedef struct _ZARQ_HANDLER_EVENT {
  uint32_t Type; /* a ZarqHandlerEventType */
  uint32_t Code;
  const char16_t* Text; /* never null */
  uint32_t Reserved;    /* always 1 */
} ZARQ_HANDLER_EVENT;

typedef struct _ZARQ_SYNC_QUERY_EVENT {
  uint32_t KeyType;
  uint32_t KeyLength;
  uint64_t ResultSize;
  const uint8_t* Key;
  const uint8_t* Result; /* null when the answer is empty */
} ZARQ_SYNC_QUERY_EVENT;

#define ZARQ_CRC_DIFF_KEY 0U       /* the record names a key whose answer may have changed, or is the end mark */
#define ZARQ_CRC_DIFF_PURGE_ALL 1U /* every answer may have changed; the record is null */

typedef struct _ZARQ_CRC_DIFF_RECORD {
  uint32_t Count;     /* 1, or 0 in the end mark of an update's reports */
  const uint8_t* Key; /* the CRC key followed by its 4-byte type; null in the end mark */
} ZARQ_CRC_DIFF_RECORD;

/* Runs on the handler's event thread, one event at a time, and may call any function of the library. */
typedef void (*ZarqHandlerEventCallback)(const ZARQ_HANDLER_EVENT* event, void* context);
/* Runs on the querying thread when the cache or the server has answered. */
typedef void (*ZarqHandlerSyncQueryEventCallback)(const ZARQ_SYNC_QUERY_EVENT* event, void* context);
/*
 * Runs on the thread that updates, or on a query worker when provisional answers are purged because the server
 * announced a newer pattern (with ZarqSetEnableReportCRC0 only). Key reports run with the cache locked: it must not
 * query or purge. Non-zero asks for no more keys of this purge. An update reports each key that its diffs change,
 * cached or not, and of a category that it removes whole every key that the category held; the diffs behind a
 * full-merge mark are reported only once the merge has succeeded.
 */
typedef uint32_t (*ZarqHandlerCRCDiffEventCallback)(uint32_t kind, const ZARQ_CRC_DIFF_RECORD* record, void* context);
/*
 * Runs on the updating thread with the byte counts of the current transfer. Non-zero cancels the download, and the
 * update answers ZARQ_ERR_ABORTED. The registered one serves background updates; ZarqTryUpdate* take their own.
 */
typedef int (*ZarqHandlerUpdateProgressCallback)(double total, double received, void* context);

ZARQ_API void RegisterZarqHandlerEventCallback(ZarqHandlerEventCallback function, void* context);
ZARQ_API void RegisterZarqHandlerSyncQueryEventCallback(ZarqHandlerSyncQueryEventCallback function, void* context);
ZARQ_API void RegisterZarqHandlerCRCDiffEventCallback(ZarqHandlerCRCDiffEventCallback function, void* context);
ZARQ_API void RegisterZarqHandlerUpdateProgressCallback(ZarqHandlerUpdateProgressCallback function, void* context);

/* ---- Asking a server directly ----------------------------------------------------------------------------------- */
/*
 * The calls below refuse a `server` or `options` of another Version than 1 with ZARQ_ERR_SERVER_CONFIG_VERSION or
 * ZARQ_ERR_SSL_OPT_VERSION, as the settings' calls do.
 * These use the server and the TLS options that they are given, not the handler's, and block until they are done.
 * `timeoutMs` may be null or point to 0 for no limit of its own; a request of a check or probe ends after 60 seconds
 * all the same, one of an update does not. Any of them fails once it has received less than 1024 bytes a second for
 * 60 seconds, also on average over short bursts, or has not made its connection within 60 seconds
 * ("ZARQHdler.ini" may shorten each of these times, and lengthen the last two); an update without a time-out so ends,
 * but may last as long as ZARQ_MAX_PACKAGE_SIZE bytes take at 1024 bytes a second. In the older forms `sslFlags` points
 * to VerifyPeer.
 */

typedef struct _ZARQ_REMOTE_PTN_INFO {
  uint32_t Version;
  double UpdateSize; /* bytes; 0 when the local pattern is at that version, -1 when the server does not tell, or
                        tells more than ZARQ_MAX_PACKAGE_SIZE */
  uint32_t Detail;   /* after a failure: libcurl's code, the HTTP status or the system's error number */
} ZARQ_REMOTE_PTN_INFO;

/*
 * Sends a test query; needs no running handler. Answers ZARQ_OK or a ZARQ_CHK_SERVER_* code, with libcurl's code or
 * the HTTP status in *code, and the time that it took in *seconds. A server path or proxy of more than 1023 bytes as
 * UTF-8 answers ERANGE. Only `timeoutMs` may be null: a null `options` (or `sslFlags`) answers
 * ZARQ_ERR_INVALID_ARGUMENT, as a null `server`, `code` or `seconds` does.
 */
ZARQ_API ZarqResult ZarqChkServerStatusEx(const ZARQ_SERVER_CONFIG_EX* server, const ZARQ_SSL_OPT_EX* options,
                                          const uint32_t* timeoutMs, uint32_t* code, double* seconds);
ZARQ_API ZarqResult ZarqChkServerStatus(const ZARQ_SERVER_CONFIG* server, const uint32_t* sslFlags,
                                        const uint32_t* timeoutMs, uint32_t* code, double* seconds);

/*
 * The server's pattern version; the Info forms add the size of the update from the local version. They need a running
 * handler. After a failure info->Detail holds the code; a server path of more than 1023 bytes as UTF-8 answers
 * ZARQ_ERR_SYSTEM with ERANGE there. The two requests of an Info form share the 60 seconds and `timeoutMs`; when the
 * second fails, the call still answers ZARQ_OK, with UpdateSize -1 and the failure in info->Detail.
 */
ZARQ_API ZarqResult ZarqQueryRemoteServerPtnVer(const ZARQ_SERVER_CONFIG_EX* server, const ZARQ_SSL_OPT_EX* options,
                                                const uint32_t* timeoutMs, ZARQ_REMOTE_PTN_INFO* info);
ZARQ_API ZarqResult ZarqQueryRemoteServerPtnInfoEx(const ZARQ_SERVER_CONFIG_EX* server, const ZARQ_SSL_OPT_EX* options,
                                                   const uint32_t* timeoutMs, ZARQ_REMOTE_PTN_INFO* info);
ZARQ_API ZarqResult ZarqQueryRemoteServerPtnInfo(const ZARQ_SERVER_CONFIG* server, const uint32_t* sslFlags,
                                                 const uint32_t* timeoutMs, ZARQ_REMOTE_PTN_INFO* info);

/* The most bytes that an update package may have. */
#define ZARQ_MAX_PACKAGE_SIZE 0x7FFFFFFFU

/*
 * Updates the pattern to `version` now; ZARQ_ERR_UPDATE_RUNNING while another update runs. A download that an earlier
 * call left unfinished is completed first, and may reach only its own, older version. Needs a handler that runs in this
 * process (else ZARQ_ERR_NOT_INITIALIZED). A package with a block beyond the version that its download asked for is
 * refused whole, ZARQ_ERR_VERSION_SEQUENCE, and counts as a failed patch; no version past 32 bits is believed, whether
 * announced by a server or held by a file.
 * Blocks the calling thread, on which `progress` and the CRC-diff callback run; `progress` may be null, `detail` not.
 * *detail gets libcurl's or the system's code when the transfer could not be set up, and the system's error number
 * when PtnPath is no folder (ZARQ_ERR_SYSTEM, before anything is fetched) or the download could not be stored
 * (ZARQ_ERR_SYSTEM; ENOSPC for a full disk, also for a length that the disk has no room for, which is refused before
 * anything is written; a download that a full disk stopped is removed); otherwise 0, with the ZARQ_CHK_SERVER_* answers
 * too. A pattern that may be read but not written answers ZARQ_ERR_SYSTEM with EACCES, before anything is fetched.
 * Called from inside an update's callback it answers ZARQ_ERR_UPDATE_RUNNING. `timeoutMs` bounds the whole download,
 * the tries that a proxy's demands for credentials call for included. A package that says or proves to be longer than
 * ZARQ_MAX_PACKAGE_SIZE fails the download before more is stored (ZARQ_CHK_SERVER_NETWORK_ERROR), and the partial file
 * is removed.
 */
ZARQ_API ZarqResult ZarqTryUpdateLumoFilterComponentsEx(uint32_t version, const ZARQ_SERVER_CONFIG_EX* server,
                                                        const ZARQ_SSL_OPT_EX* options, const uint32_t* timeoutMs,
                                                        ZarqHandlerUpdateProgressCallback progress, void* context,
                                                        uint32_t* detail);
ZARQ_API ZarqResult ZarqTryUpdateLumoFilterComponents(uint32_t version, const ZARQ_SERVER_CONFIG* server,
                                                      const uint32_t* sslFlags, const uint32_t* timeoutMs,
                                                      ZarqHandlerUpdateProgressCallback progress, void* context,
                                                      uint32_t* detail);

/* ---- State and settings ----------------------------------------------------------------------------------------- */

/* The local pattern's version, 0 while it is empty. Needs a running handler. */
ZARQ_API ZarqResult ZarqGetBloomFilterPatternVersion(uint32_t* version);
/* ZARQ_ERR_UPDATE_RUNNING during an update, else the result of the last one. Needs a running handler. */
ZARQ_API ZarqResult ZarqGetUpdateStatus(void);

/*
 * The Ex forms go by the structure's Version, which the caller sets; an unknown one answers ZARQ_ERR_*_VERSION. A
 * getter of the Ex form fills only the fields of that version. ZarqSetSSLOptions keeps the cipher list.
 */
ZARQ_API ZarqResult ZarqGetGlobalConfig(ZARQ_GLOBAL_CONFIG* config);
ZARQ_API ZarqResult ZarqGetGlobalConfigEx(ZARQ_GLOBAL_CONFIG_EX* config);
ZARQ_API ZarqResult ZarqSetServerConfig(const ZARQ_SERVER_CONFIG* server);
ZARQ_API ZarqResult ZarqGetServerConfig(ZARQ_SERVER_CONFIG* server);
ZARQ_API ZarqResult ZarqSetServerConfigEx(const ZARQ_SERVER_CONFIG_EX* server);
ZARQ_API ZarqResult ZarqGetServerConfigEx(ZARQ_SERVER_CONFIG_EX* server);
ZARQ_API ZarqResult ZarqSetSSLOptions(const uint32_t* verifyPeer);
ZARQ_API ZarqResult ZarqGetSSLOptions(uint32_t* verifyPeer);
ZARQ_API ZarqResult ZarqSetSSLOptionsEx(const ZARQ_SSL_OPT_EX* options);
ZARQ_API ZarqResult ZarqGetSSLOptionsEx(ZARQ_SSL_OPT_EX* options);

/* 1 to 60000 milliseconds; 1500 by default. */
ZARQ_API ZarqResult ZarqSetQueryTimeout(int32_t milliseconds);
ZARQ_API ZarqResult ZarqGetQueryTimeout(uint32_t* milliseconds);

/* After this long without a request, the next query goes to the server, which so can announce a newer pattern. */
ZARQ_API ZarqResult ZarqGetForceQueryPeriod(uint32_t* seconds);

/*
 * A null text keeps the user agent; a longer one than 1023 bytes as UTF-8 is cut. The getter writes at most `length`
 * characters, the terminator among them, and nothing when `length` is below 1.
 */
ZARQ_API ZarqResult ZarqSetUserAgent(const char16_t* userAgent);
ZARQ_API ZarqResult ZarqGetUserAgent(char16_t* buffer, int32_t length);

/* A ZarqScanMode; any other value selects ZARQ_SCAN_MODE_LUMO. */
ZARQ_API ZarqResult ZarqSetScanMode(uint32_t mode);
ZARQ_API ZarqResult ZarqGetScanMode(uint32_t* mode);

/* The query log "zarq.dat". Enabling it opens the log at once, in the configured folder. */
ZARQ_API ZarqResult ZarqSetEnablePqlLog(uint8_t enable);
ZARQ_API ZarqResult ZarqGetEnablePqlLog(uint8_t* enabled);

/* Honours ZARQ_QUERY_FLAG_ASYNC: the answer goes to the cache, where a repeated query finds it. */
ZARQ_API ZarqResult ZarqSetEnableORLAAsyncScanMode(int8_t enable);
ZARQ_API ZarqResult ZarqGetEnableORLAAsyncScanMode(uint8_t* enabled);

/* Honours ZARQ_QUERY_FLAG_COLLECT_KEYS, and reports purged provisional answers to the CRC-diff callback. */
ZARQ_API ZarqResult ZarqSetEnableReportCRC0(int8_t enable);
ZARQ_API ZarqResult ZarqGetEnableReportCRC0(uint8_t* enabled);

/* Asks the CDN in front of the server for its cache headers, and counts its hits and misses. */
ZARQ_API ZarqResult ZarqSetEnableAkamaiCacheInfo(int8_t enable);
ZARQ_API ZarqResult ZarqGetEnableAkamaiCacheInfo(uint8_t* enabled);

/* Kept for the host; the handler does not act on them. A negative control-flag frequency is stored as 0. */
ZARQ_API ZarqResult ZarqSetLocation(int32_t location);
ZARQ_API ZarqResult ZarqGetLocation(uint32_t* location);
ZARQ_API ZarqResult ZarqSetControlFlagFrequency(int32_t frequency);
ZARQ_API ZarqResult ZarqGetControlFlagFrequency(uint32_t* frequency);

/* Kept for older hosts: they do nothing and always answer ZARQ_OK. The getter writes 0. */
ZARQ_API ZarqResult ZarqSetForceQueryPeriod(int32_t seconds);
ZARQ_API ZarqResult ZarqReloadBloomFilter(void);
ZARQ_API ZarqResult ZarqSetChkBFFrequency(int32_t frequency);
ZARQ_API ZarqResult ZarqGetChkBFFrequency(uint32_t* frequency);

/* ---- Binary layout ---------------------------------------------------------------------------------------------- */
/* Checked where the language can check at compile time: C11 and C++11 on. */
#if (defined(__cplusplus) && __cplusplus >= 201103L) || \
    (!defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L)
#ifndef __cplusplus
#include <assert.h>
#endif

#define ZARQ_SIZE(type, size) static_assert(sizeof(type) == (size), "size of " #type)
#define ZARQ_AT(type, field, offset) static_assert(offsetof(type, field) == (offset), "offset of " #type "." #field)

ZARQ_SIZE(ZARQ_GLOBAL_CONFIG_EX, 2160);
ZARQ_AT(ZARQ_GLOBAL_CONFIG_EX, Version, 8);
ZARQ_AT(ZARQ_GLOBAL_CONFIG_EX, CacheBucketSize, 16);
ZARQ_AT(ZARQ_GLOBAL_CONFIG_EX, PtnPath, 24);
ZARQ_AT(ZARQ_GLOBAL_CONFIG_EX, TmpPath, 544);
ZARQ_AT(ZARQ_GLOBAL_CONFIG_EX, CachePath, 1064);
ZARQ_AT(ZARQ_GLOBAL_CONFIG_EX, ThreadCnt, 1584);
ZARQ_AT(ZARQ_GLOBAL_CONFIG_EX, LPCThreadCnt, 1588);
ZARQ_AT(ZARQ_GLOBAL_CONFIG_EX, ScanMode, 1592);
ZARQ_AT(ZARQ_GLOBAL_CONFIG_EX, DiskSizeToReserve, 1600);
ZARQ_AT(ZARQ_GLOBAL_CONFIG_EX, KXMode, 1608);
ZARQ_AT(ZARQ_GLOBAL_CONFIG_EX, EnablePqlLog, 1612);
ZARQ_AT(ZARQ_GLOBAL_CONFIG_EX, IsDisableRegOpenSSLMtCallback, 1613);
ZARQ_AT(ZARQ_GLOBAL_CONFIG_EX, DisableResume, 1614);
ZARQ_AT(ZARQ_GLOBAL_CONFIG_EX, ResumeMaxRetry, 1616);
ZARQ_AT(ZARQ_GLOBAL_CONFIG_EX, ResumeRetryExpiredDay, 1620);
ZARQ_AT(ZARQ_GLOBAL_CONFIG_EX, PqlLogPath, 1624);
ZARQ_AT(ZARQ_GLOBAL_CONFIG_EX, FullMergeMaxVersion, 2144);
ZARQ_AT(ZARQ_GLOBAL_CONFIG_EX, FullMergeMaxCount, 2148);
ZARQ_AT(ZARQ_GLOBAL_CONFIG_EX, UpdateTimeout, 2152);

ZARQ_SIZE(ZARQ_SERVER_CONFIG_EX, 4368);
ZARQ_AT(ZARQ_SERVER_CONFIG_EX, ServerPath, 8);
ZARQ_AT(ZARQ_SERVER_CONFIG_EX, UseProxy, 2056);
ZARQ_AT(ZARQ_SERVER_CONFIG_EX, Proxy, 2058);
ZARQ_AT(ZARQ_SERVER_CONFIG_EX, ProxyPort, 4108);
ZARQ_AT(ZARQ_SERVER_CONFIG_EX, ProxyUser, 4112);
ZARQ_AT(ZARQ_SERVER_CONFIG_EX, ProxyPassword, 4240);

ZARQ_SIZE(ZARQ_SSL_OPT_EX, 2064);
ZARQ_AT(ZARQ_SSL_OPT_EX, VerifyPeer, 8);
ZARQ_AT(ZARQ_SSL_OPT_EX, CipherList, 12);

ZARQ_SIZE(ZARQ_GLOBAL_CONFIG, 1588);
ZARQ_AT(ZARQ_GLOBAL_CONFIG, CacheBucketSize, 4);
ZARQ_AT(ZARQ_GLOBAL_CONFIG, PtnPath, 8);
ZARQ_AT(ZARQ_GLOBAL_CONFIG, TmpPath, 528);
ZARQ_AT(ZARQ_GLOBAL_CONFIG, CachePath, 1048);
ZARQ_AT(ZARQ_GLOBAL_CONFIG, ThreadCnt, 1568);
ZARQ_AT(ZARQ_GLOBAL_CONFIG, LPCThreadCnt, 1572);
ZARQ_AT(ZARQ_GLOBAL_CONFIG, ScanMode, 1576);
ZARQ_AT(ZARQ_GLOBAL_CONFIG, DiskSizeToReserve, 1580);
ZARQ_AT(ZARQ_GLOBAL_CONFIG, KXMode, 1584);

ZARQ_SIZE(ZARQ_SERVER_CONFIG, 4360);
ZARQ_AT(ZARQ_SERVER_CONFIG, UseProxy, 2048);
ZARQ_AT(ZARQ_SERVER_CONFIG, Proxy, 2050);
ZARQ_AT(ZARQ_SERVER_CONFIG, ProxyPort, 4100);
ZARQ_AT(ZARQ_SERVER_CONFIG, ProxyUser, 4104);
ZARQ_AT(ZARQ_SERVER_CONFIG, ProxyPassword, 4232);

ZARQ_SIZE(ZARQ_QUERY_CONTEXT, 56);
ZARQ_AT(ZARQ_QUERY_CONTEXT, EstimatedWaitMs, 8);
ZARQ_AT(ZARQ_QUERY_CONTEXT, Flags, 12);
ZARQ_AT(ZARQ_QUERY_CONTEXT, AsyncRequest, 16);
ZARQ_AT(ZARQ_QUERY_CONTEXT, State, 20);
ZARQ_AT(ZARQ_QUERY_CONTEXT, KeyCapacity, 32);
ZARQ_AT(ZARQ_QUERY_CONTEXT, KeyCount, 36);
ZARQ_AT(ZARQ_QUERY_CONTEXT, KeyTotal, 40);
ZARQ_AT(ZARQ_QUERY_CONTEXT, KeyArray, 48);

ZARQ_SIZE(ZARQ_HANDLER_EVENT, 24);
ZARQ_AT(ZARQ_HANDLER_EVENT, Code, 4);
ZARQ_AT(ZARQ_HANDLER_EVENT, Text, 8);
ZARQ_AT(ZARQ_HANDLER_EVENT, Reserved, 16);

ZARQ_SIZE(ZARQ_SYNC_QUERY_EVENT, 32);
ZARQ_AT(ZARQ_SYNC_QUERY_EVENT, KeyLength, 4);
ZARQ_AT(ZARQ_SYNC_QUERY_EVENT, ResultSize, 8);
ZARQ_AT(ZARQ_SYNC_QUERY_EVENT, Key, 16);
ZARQ_AT(ZARQ_SYNC_QUERY_EVENT, Result, 24);

ZARQ_SIZE(ZARQ_CRC_DIFF_RECORD, 16);
ZARQ_AT(ZARQ_CRC_DIFF_RECORD, Key, 8);

ZARQ_SIZE(ZARQ_REMOTE_PTN_INFO, 24);
ZARQ_AT(ZARQ_REMOTE_PTN_INFO, UpdateSize, 8);
ZARQ_AT(ZARQ_REMOTE_PTN_INFO, Detail, 16);

#undef ZARQ_SIZE
#undef ZARQ_AT
#endif

#ifdef __cplusplus
}
#endif

#endif /* ZARQ_ZARQHDLER_H */
