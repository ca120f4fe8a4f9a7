/* SPDX-License-Identifier: Apache-2.0 */
/*
 * zeva2_roz_ovudid: a receiver of length-prefixed message streams over TCP.
 *
 * A client keeps one IPv4 connection to each of one to three server endpoints. After every
 * connect it sends the endpoint's token, then cuts the server's frames (a 4-byte little-endian
 * length of 0 to 1000, then that many payload bytes) into a bounded per-endpoint message ring.
 * The application takes messages either by a message callback or by z2_ezovev_read(). Failed or
 * ended connections are retried with jittered exponential backoff until the client is stopped.
 *
 * Sections, in the order an application meets them:
 *   1. results and constants
 *   2. callbacks and their threading rules
 *   3. configuration records
 *   4. creating, starting, stopping and destroying a client
 *   5. receiving messages by polling
 *   6. statistics and the last error
 *   7. TLS endpoints (since 1.1)
 *
 * Every record begins with `struct_size`, which the caller sets (the init functions do). The
 * library accepts any value at least as large as the size it knows, never touches bytes beyond
 * that size, and rejects a smaller value with Z2_EZOVEV_INVALID_ARGUMENT.
 *
 * Every function is safe to call from any thread. No function lets an exception escape.
 */
#ifndef ZEVA2_ROZ_OVUDID_H
#define ZEVA2_ROZ_OVUDID_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define Z2_EZOVEV_API __attribute__((visibility("default")))
#else
#define Z2_EZOVEV_API
#endif

/* No function lets an exception escape; C++ callers can rely on it. */
#ifdef __cplusplus
#define Z2_EZOVEV_NOEXCEPT noexcept
#else
#define Z2_EZOVEV_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ===== 1. Results and constants ===================================================== */

/* Result of a call: non-negative values are outcomes, negative values are errors. */
typedef int32_t z2_ezovev_result;

#define Z2_EZOVEV_OK 0                   /* success */
#define Z2_EZOVEV_TIMEOUT 1              /* z2_ezovev_read: nothing arrived within the limit */
#define Z2_EZOVEV_BUFFER_TOO_SMALL 2     /* z2_ezovev_read: message kept; see out_length */
#define Z2_EZOVEV_STOPPED 3              /* z2_ezovev_read: not running and nothing queued */
#define Z2_EZOVEV_INVALID_ARGUMENT (-1)  /* null pointer, bad configuration, unknown client_id */
#define Z2_EZOVEV_INVALID_STATE (-2)     /* start while starting, running or stopping */
#define Z2_EZOVEV_OUT_OF_MEMORY (-3)     /* allocation failed in create or start */
#define Z2_EZOVEV_SYSTEM_ERROR (-4)      /* other failure in create or start; failed worker */
#define Z2_EZOVEV_WRONG_DELIVERY_MODE (-5) /* z2_ezovev_read on a client with a callback */
#define Z2_EZOVEV_REENTRANT_CALL (-6)    /* stop or destroy called on the client's own thread */
#define Z2_EZOVEV_PROTOCOL_ERROR (-7)    /* disconnect code: a frame longer than 1000 bytes */
#define Z2_EZOVEV_QUEUE_FULL (-8)        /* disconnect code: the queue-full policy closed it */
/* Since 1.1. Disconnect code of a TLS endpoint: the handshake or the certificate check failed, a
 * pin did not match, or the server refused the session (for example a missing client
 * certificate, which TLS 1.3 reports on the first read). Below every resolver code (-1 to -105)
 * so that a state callback tells the three kinds of negative code apart. */
#define Z2_EZOVEV_TLS_FAILED (-106)

/* The ABI this header describes; z2_ezovev_config.abi_version must hold it. */
#define Z2_EZOVEV_ABI_VERSION 1u

/* The longest payload a server may send in one frame. */
#define Z2_EZOVEV_MAX_PAYLOAD 1000u

/* What happens to a message that arrives while its endpoint's ring is full. */
#define Z2_EZOVEV_QUEUE_FULL_BLOCK 0u      /* stop reading the socket until a batch of space
                                              frees up: a quarter of the ring, 1 to 64 */
#define Z2_EZOVEV_QUEUE_FULL_DROP 1u       /* read the message and discard it */
#define Z2_EZOVEV_QUEUE_FULL_DISCONNECT 2u /* close the connection and reconnect (default) */

/* Levels of log lines. */
#define Z2_EZOVEV_LOG_INFO 1u    /* the ordinary course of a connection */
#define Z2_EZOVEV_LOG_WARNING 2u /* a failed step after which the endpoint retries */
#define Z2_EZOVEV_LOG_ERROR 3u   /* a protocol violation by the server */

/* Connection states reported to the state callback. */
#define Z2_EZOVEV_STATE_CONNECTING 1u   /* an attempt begins; code 0 */
#define Z2_EZOVEV_STATE_CONNECTED 2u    /* connected, before the token is sent; code 0 */
#define Z2_EZOVEV_STATE_DISCONNECTED 3u /* an attempt failed or a connection ended; code = cause */
#define Z2_EZOVEV_STATE_STOPPED 4u      /* the client stopped, after the endpoint's threads ended */

/* Opaque client handle from z2_ezovev_create(); valid until z2_ezovev_destroy() returns 0. */
typedef struct z2_ezovev z2_ezovev;

/* z2_ezovev_get_abi_version() :
 *  @return : Z2_EZOVEV_ABI_VERSION of the library as built. Any thread, any time. */
Z2_EZOVEV_API uint32_t z2_ezovev_get_abi_version(void) Z2_EZOVEV_NOEXCEPT;

/* z2_ezovev_result_string() :
 *  @return : a static text for `result` ("ok", "timeout", ...), or "unknown result" for a value
 *            that is not a result code. Never null; must not be freed. Any thread, any time. */
Z2_EZOVEV_API const char* z2_ezovev_result_string(z2_ezovev_result result) Z2_EZOVEV_NOEXCEPT;

/* ===== 2. Callbacks ===================================================================
 *
 * Every callback receives the configuration's `user_data` first and runs on a thread of the
 * library with no library lock held.
 *  - Message callbacks run on one delivery thread per endpoint: messages of one endpoint arrive
 *    one at a time and in order; different endpoints' callbacks may overlap.
 *  - Log and state callbacks run on the client's single event thread, never at the same time
 *    as each other.
 *  - A callback may call any function of this header. z2_ezovev_stop() and z2_ezovev_destroy()
 *    on its own client return Z2_EZOVEV_REENTRANT_CALL, and z2_ezovev_start() returns
 *    Z2_EZOVEV_INVALID_STATE, so no thread ever waits for itself.
 *  - A callback that throws (from C++) is counted in its endpoint's `callback_exceptions`; the
 *    library carries on.
 *  - A slow message callback stalls only its own endpoint, whose queue-full policy then applies.
 *  - A callback may end its thread with pthread_exit() (an interpreter at exit does); that
 *    endpoint's callbacks, or the client's events, then stop until the next start.
 *  - The library's threads name themselves, as `top -H`, perf and gdb show them: "z2-events",
 *    "z2-cb/N" and "z2-net/N", where N is the endpoint's position (1 to 3) in `endpoints`.
 */

/* A message of `length` (0 to 1000) bytes from endpoint `client_id`. `data` is never null and is
 * valid only until the callback returns. */
typedef void (*z2_ezovev_message_callback)(void* user_data, uint32_t client_id, const uint8_t* data,
                                           uint32_t length);

/* A log line at `level` (Z2_EZOVEV_LOG_*) about endpoint `client_id`; `text` is NUL-terminated and
 * valid only until the callback returns. */
typedef void (*z2_ezovev_log_callback)(void* user_data, uint32_t client_id, uint32_t level,
                                       const char* text);

/* Endpoint `client_id` entered `state` (Z2_EZOVEV_STATE_*). `code` is 0, an errno value (110 for
 * the library's own time-outs), a negative resolver code, or a negative result code. */
typedef void (*z2_ezovev_state_callback)(void* user_data, uint32_t client_id, uint32_t state,
                                         int32_t code);

/* ===== 3. Configuration ============================================================== */

/* One server endpoint; 40 bytes. Elements of an endpoint array are always 40 bytes apart. */
typedef struct z2_ezovev_endpoint_config {
  uint32_t struct_size;  /* 40 or more; set by z2_ezovev_endpoint_config_init() */
  uint32_t client_id;    /* identity in callbacks, reads and stats; unique within a client */
  const char* host;      /* dotted IPv4 address or host name; 1 to 255 bytes before the NUL */
  uint16_t port;         /* TCP port, host byte order; 1 to 65535 */
  uint8_t reserved0[6];  /* padding; not read */
  const uint8_t* token;  /* bytes sent once after every connect; may be null if length is 0 */
  uint32_t token_length; /* 0 to 1048576 bytes; 0 sends nothing */
  uint32_t reserved1;    /* padding; not read */
} z2_ezovev_endpoint_config;

/* A client's configuration; 104 bytes. Read only during z2_ezovev_create(), which copies every
 * value, host string and token it needs: all of them may be freed once it returns. */
typedef struct z2_ezovev_config {
  uint32_t struct_size;  /* 104 or more; set by z2_ezovev_config_init() */
  uint32_t abi_version;  /* must be Z2_EZOVEV_ABI_VERSION */
  const z2_ezovev_endpoint_config* endpoints; /* the servers, in order; not null */
  uint32_t endpoint_count;                    /* 1 to 3 */
  uint32_t queue_capacity_messages;  /* messages each ring holds: 1 to 1048576; default 16384.
                                        A ring reserves (capacity + 2) * 1024 bytes of address
                                        space, 1024 per message: the most one takes when it
                                        arrives alone; pages are only touched as messages pass. */
  uint32_t queue_full_policy;        /* Z2_EZOVEV_QUEUE_FULL_*; default DISCONNECT */
  uint32_t receive_chunk_bytes;      /* largest single receive, bytes: 4096 to 4194304;
                                        default 262144 */
  int32_t socket_receive_buffer_bytes; /* SO_RCVBUF requested, bytes: 1 to 2147483647;
                                          default 16777216 */
  uint32_t connect_timeout_ms;         /* per address: 1 to 2147483647; default 3000 */
  uint32_t token_send_timeout_ms;      /* whole token: 1 to 2147483647; default 1000 */
  uint32_t poll_interval_ms;           /* longest receive wait: 1 to 2147483647; default 50 */
  uint32_t reconnect_initial_delay_ms; /* first backoff: 1 to 2147483647; default 100 */
  uint32_t reconnect_max_delay_ms;     /* largest backoff: initial to 2147483647; default 3000 */
  uint32_t stable_connection_ms; /* a connection that completed a frame and lasted this long
                                    resets the backoff: 0 to 2147483647; default 5000 */
  uint32_t keepalive_idle_ms;     /* idle time before keep-alive probes: 1 to 86400000, rounded
                                     up to whole seconds; default 30000 */
  uint32_t keepalive_interval_ms; /* between probes: 1 to 86400000, rounded up to seconds;
                                     default 10000 */
  uint32_t keepalive_probe_count; /* unanswered probes before the drop: 1 to 255; default 3 */
  z2_ezovev_message_callback message_callback; /* non-null: callback delivery; null: polling */
  z2_ezovev_log_callback log_callback;         /* null: no log line is kept */
  z2_ezovev_state_callback state_callback;     /* null: no state change is kept */
  void* user_data; /* passed back as the first argument of every callback; never dereferenced */
} z2_ezovev_config;

/* z2_ezovev_config_init() :
 *  Zeroes all 104 bytes, then sets struct_size, abi_version and every tuning value to its
 *  default. Endpoints, callbacks and user_data stay null. Does nothing when `config` is null. */
Z2_EZOVEV_API void z2_ezovev_config_init(z2_ezovev_config* config) Z2_EZOVEV_NOEXCEPT;

/* z2_ezovev_endpoint_config_init() :
 *  Zeroes all 40 bytes and sets struct_size. The caller then sets at least host and port.
 *  Does nothing when `endpoint` is null. */
Z2_EZOVEV_API void z2_ezovev_endpoint_config_init(z2_ezovev_endpoint_config* endpoint) Z2_EZOVEV_NOEXCEPT;

/* ===== 4. Client lifecycle =========================================================== */

/* z2_ezovev_create() :
 *  Validates `config` and builds a client, allocating every ring and buffer it will ever use.
 *  Starts no thread and opens no socket. Does not block.
 *  @return : Z2_EZOVEV_OK and the handle in `*out`;
 *            Z2_EZOVEV_INVALID_ARGUMENT if `out` is null (nothing touched) or the configuration
 *            fails validation (`*out` set to null);
 *            Z2_EZOVEV_OUT_OF_MEMORY or Z2_EZOVEV_SYSTEM_ERROR if building failed (`*out` null). */
Z2_EZOVEV_API z2_ezovev_result z2_ezovev_create(const z2_ezovev_config* config, z2_ezovev** out) Z2_EZOVEV_NOEXCEPT;

/* z2_ezovev_start() :
 *  Starts the client's threads; each endpoint connects at once. Messages left queued from an
 *  earlier run are discarded and counted in `messages_dropped`; statistics keep counting.
 *  @return : Z2_EZOVEV_OK; Z2_EZOVEV_INVALID_STATE if already starting, running or stopping;
 *            Z2_EZOVEV_OUT_OF_MEMORY or Z2_EZOVEV_SYSTEM_ERROR if a thread could not be started
 *            (the client is then stopped, and the last error says why);
 *            Z2_EZOVEV_INVALID_ARGUMENT for a null handle. */
Z2_EZOVEV_API z2_ezovev_result z2_ezovev_start(z2_ezovev* handle) Z2_EZOVEV_NOEXCEPT;

/* z2_ezovev_stop() :
 *  Stops the client and blocks until every thread of it has ended. Then one
 *  Z2_EZOVEV_STATE_STOPPED per endpoint is delivered, after every earlier event. Queued
 *  messages stay readable. A stop while another stop runs waits for it. A host-name lookup in
 *  progress is not interrupted: the stop waits for the resolver to answer.
 *  @return : Z2_EZOVEV_OK (also when not running); Z2_EZOVEV_REENTRANT_CALL from a callback of
 *            this client; Z2_EZOVEV_INVALID_ARGUMENT for a null handle. */
Z2_EZOVEV_API z2_ezovev_result z2_ezovev_stop(z2_ezovev* handle) Z2_EZOVEV_NOEXCEPT;

/* z2_ezovev_destroy() :
 *  Stops the client as z2_ezovev_stop() does, then frees it; the handle must not be used again.
 *  No other call on this handle may be running or made afterwards.
 *  @return : Z2_EZOVEV_OK; Z2_EZOVEV_REENTRANT_CALL from a callback of this client (nothing is
 *            freed); Z2_EZOVEV_INVALID_ARGUMENT for a null handle. */
Z2_EZOVEV_API z2_ezovev_result z2_ezovev_destroy(z2_ezovev* handle) Z2_EZOVEV_NOEXCEPT;

/* ===== 5. Polling ==================================================================== */

/* Wait without a deadline in z2_ezovev_read(). */
#define Z2_EZOVEV_WAIT_FOREVER 4294967295u

/* z2_ezovev_read() :
 *  Copies the oldest queued message of endpoint `client_id` into `buffer` and removes it.
 *  Only for clients created without a message_callback. Readers of one endpoint take turns.
 *  `timeout_ms`: 0 does not wait, not even for another reader's turn; Z2_EZOVEV_WAIT_FOREVER
 *  waits (for its turn, then for a message) until a message or a stop; anything else waits at
 *  most that many milliseconds from the call, its turn included.
 *  @return : Z2_EZOVEV_OK, length in `*out_length` (nothing copied for length 0);
 *            Z2_EZOVEV_BUFFER_TOO_SMALL, length in `*out_length`, the message stays first in
 *            line (a null buffer with size 0 asks for the length);
 *            Z2_EZOVEV_TIMEOUT if nothing arrived in time while running, or if another
 *            reader kept the turn until the deadline (nothing is taken);
 *            Z2_EZOVEV_STOPPED if nothing is queued and the client is not running;
 *            Z2_EZOVEV_WRONG_DELIVERY_MODE if the client has a message_callback;
 *            Z2_EZOVEV_INVALID_ARGUMENT for a null handle or `out_length`, an unknown
 *            `client_id`, or a null `buffer` for a non-empty message that would fit
 *            (`*out_length` is then set and the message stays queued). */
Z2_EZOVEV_API z2_ezovev_result z2_ezovev_read(z2_ezovev* handle, uint32_t client_id,
                                              uint8_t* buffer, uint32_t buffer_size,
                                              uint32_t* out_length, uint32_t timeout_ms) Z2_EZOVEV_NOEXCEPT;

/* ===== 6. Statistics and the last error ============================================== */

/* One endpoint's counters; 144 bytes. Counters are cumulative over the client's life and never
 * reset. Values are read one by one while the client runs, so the record is not a snapshot. */
typedef struct z2_ezovev_stats {
  uint32_t struct_size;      /* 144 or more; set by z2_ezovev_stats_init(); never written */
  uint32_t client_id;        /* the endpoint */
  uint32_t connected;        /* 1 while the connection is up, else 0 */
  uint32_t effective_receive_buffer_bytes; /* SO_RCVBUF read back on the last socket; 0 before */
  uint64_t bytes_received;     /* bytes of all successful receives, headers included */
  uint64_t messages_received;  /* frames complete: stored plus dropped under the drop policy */
  uint64_t messages_enqueued;  /* messages stored into the ring */
  uint64_t messages_delivered; /* messages passed to the callback (even if it threw) or read */
  uint64_t messages_dropped;   /* dropped by policy, plus leftovers discarded at a start */
  uint64_t queue_full_events;  /* frames that found the ring full, once per frame */
  uint64_t queue_blocked_ns;   /* nanoseconds spent waiting for ring space (block policy) */
  uint64_t connect_attempts;   /* connection attempts, the first included */
  uint64_t reconnect_attempts; /* connection attempts after the first */
  uint64_t receive_errors;     /* connections ended by a failed receive or wait */
  uint64_t protocol_errors;    /* frames rejected for a length above 1000 */
  uint64_t callback_exceptions; /* callbacks that threw, and delivery loops that failed */
  uint64_t queue_depth;         /* messages queued at the time of the call */
  uint64_t queue_capacity;      /* queue_capacity_messages */
  int64_t last_receive_unix_ns; /* wall-clock time of the last data received, ns; 0 if none */
  int32_t last_socket_error; /* latest failure: errno, resolver code or negative result; 0 after
                                each successful connect */
  uint32_t reserved;         /* written as 0 */
} z2_ezovev_stats;

/* z2_ezovev_stats_init() :
 *  Zeroes all 144 bytes and sets struct_size. Does nothing when `stats` is null. */
Z2_EZOVEV_API void z2_ezovev_stats_init(z2_ezovev_stats* stats) Z2_EZOVEV_NOEXCEPT;

/* z2_ezovev_get_stats() :
 *  Fills bytes 4 to 143 of `stats` for endpoint `client_id`. Takes no lock, never blocks, works
 *  in every state of the client.
 *  @return : Z2_EZOVEV_OK; Z2_EZOVEV_INVALID_ARGUMENT (nothing written) for a null handle or
 *            `stats`, a struct_size below 144, or an unknown `client_id`. */
Z2_EZOVEV_API z2_ezovev_result z2_ezovev_get_stats(z2_ezovev* handle, uint32_t client_id,
                                                   z2_ezovev_stats* stats) Z2_EZOVEV_NOEXCEPT;

/* z2_ezovev_copy_last_error() :
 *  Copies the client's last-error text: a line about the latest failure that no result could
 *  report (a name that did not resolve, a protocol error, a failed thread start, a callback that
 *  threw). Empty until the first such failure; never cleared. Writes at most buffer_size - 1
 *  bytes and a NUL when `buffer` is not null and `buffer_size` is not 0.
 *  @return : the text's length plus 1 (a result above `buffer_size` means the copy was cut
 *            short); 1 with an empty text for a null handle. Never 0. */
Z2_EZOVEV_API uint32_t z2_ezovev_copy_last_error(z2_ezovev* handle, char* buffer,
                                                 uint32_t buffer_size) Z2_EZOVEV_NOEXCEPT;

/* ===== 7. TLS endpoints (since 1.1) ==================================================
 *
 * An endpoint is plain TCP unless z2_ezovev_create_tls() gives it a TLS record. Over TLS the
 * client speaks TLS 1.2 or 1.3 (OpenSSL 3), always verifies the server's certificate chain and
 * its name, sends the token inside the session once the handshake and the checks succeeded, and
 * then reads the same frames as over TCP. Nothing ever falls back to plain TCP.
 *  - The handshake counts against connect_timeout_ms (code 110 when it runs out), and a stop
 *    ends it as promptly as a connect. Z2_EZOVEV_STATE_CONNECTED follows the checks.
 *  - A failed handshake, check or pin, and a server's refusal of the session, end the attempt
 *    with Z2_EZOVEV_STATE_DISCONNECTED and Z2_EZOVEV_TLS_FAILED, a last-error text such as
 *    "client 1 TLS handshake with 127.0.0.1:9443 failed: certificate verify failed: hostname
 *    mismatch", and the backoff that follows any failed attempt.
 *  - A session that ends without the server's close_notify in the middle of a frame is a
 *    receive error (code Z2_EZOVEV_TLS_FAILED); at a frame boundary it is a peer close, as over
 *    TCP. Renegotiation is refused; TLS 1.3 key updates are accepted.
 *  - The library reads one file, and only when asked: the system's trust store,
 *    /etc/ssl/certs/ca-certificates.crt, once at create. Each endpoint has its own OpenSSL
 *    library context; libssl itself still reads OPENSSL_CONF (or its openssl.cnf) and
 *    OPENSSL_ia32cap when it initialises, as it does for every program that uses it.
 *  - A program that calls these functions needs a 1.1 library: it fails to load on 1.0
 *    ("version ZEVA2_ROZ_OVUDID_1.1 not found") instead of connecting in the clear.
 */

/* z2_ezovev_tls_config.flags */
#define Z2_EZOVEV_TLS_SYSTEM_TRUST 1u /* trust the system store as well as ca_pem */
#define Z2_EZOVEV_TLS_PIN_SHA256 2u   /* also require the pin in pin_sha256 */

/* One endpoint's TLS settings; 88 bytes. Read only during z2_ezovev_create_tls(), which parses
 * the PEM texts into the endpoint's TLS context and keeps none of them. A later version adds
 * fields only at the end, behind a larger struct_size that z2_ezovev_tls_config_init() sets;
 * the library keeps accepting every size it accepted before. */
typedef struct z2_ezovev_tls_config {
  uint32_t struct_size; /* 88 or more; set by z2_ezovev_tls_config_init() */
  uint32_t flags;       /* Z2_EZOVEV_TLS_*; other bits are refused */
  const char* server_name; /* name or dotted IPv4 address the certificate must carry; null: the
                              endpoint's host. 1 to 255 bytes. A name is also sent as SNI. */
  const uint8_t* ca_pem;   /* CA certificates to trust (PEM, one or more); may be null when
                              Z2_EZOVEV_TLS_SYSTEM_TRUST is set, else required */
  const uint8_t* cert_pem; /* client certificate (PEM), then any intermediates; null: none */
  const uint8_t* key_pem;  /* its unencrypted private key (PEM); with cert_pem only */
  uint32_t ca_pem_length;   /* bytes at ca_pem: 0 to 4194304 */
  uint32_t cert_pem_length; /* bytes at cert_pem: 0 to 4194304 */
  uint32_t key_pem_length;  /* bytes at key_pem: 0 to 4194304 */
  uint32_t reserved;        /* padding; not read */
  uint8_t pin_sha256[32];   /* with Z2_EZOVEV_TLS_PIN_SHA256: SHA-256 of the server
                               certificate's DER SubjectPublicKeyInfo, checked besides the chain */
} z2_ezovev_tls_config;

/* z2_ezovev_tls_config_init() :
 *  Zeroes all 88 bytes and sets struct_size. The caller then sets ca_pem or
 *  Z2_EZOVEV_TLS_SYSTEM_TRUST. Does nothing when `tls` is null. Since 1.1. */
Z2_EZOVEV_API void z2_ezovev_tls_config_init(z2_ezovev_tls_config* tls) Z2_EZOVEV_NOEXCEPT;

/* z2_ezovev_create_tls() :
 *  Creates a client exactly as z2_ezovev_create() does, with TLS on the endpoints that `tls`
 *  names. `tls` is null (every endpoint plain) or an array of config->endpoint_count pointers,
 *  in the order of config->endpoints, each null for a plain endpoint. Parses every PEM text and
 *  loads the system trust store where asked; does not block otherwise. Since 1.1.
 *  `error`, when not null and `error_size` is not 0, receives a NUL-terminated text (cut to
 *  error_size - 1 bytes): empty on success, otherwise what was refused, naming the endpoint and
 *  the field, such as "endpoints[1].tls.key_pem: key does not match the certificate".
 *  @return : as z2_ezovev_create(), and
 *            Z2_EZOVEV_INVALID_ARGUMENT for a TLS record that fails its checks or a PEM text
 *            that does not parse;
 *            Z2_EZOVEV_OUT_OF_MEMORY when an allocation, OpenSSL's included, failed;
 *            Z2_EZOVEV_SYSTEM_ERROR when the system trust store could not be read. */
Z2_EZOVEV_API z2_ezovev_result z2_ezovev_create_tls(const z2_ezovev_config* config,
                                                    const z2_ezovev_tls_config* const* tls,
                                                    z2_ezovev** out, char* error,
                                                    uint32_t error_size) Z2_EZOVEV_NOEXCEPT;

/* ===== Layout ========================================================================
 * The sizes and offsets of the records are part of the ABI. */
#if defined(__cplusplus)
#define Z2_EZOVEV_LAYOUT(cond, name) static_assert(cond, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define Z2_EZOVEV_LAYOUT(cond, name) _Static_assert(cond, #name)
#else
#define Z2_EZOVEV_LAYOUT(cond, name) typedef char z2_ezovev_layout_##name[(cond) ? 1 : -1]
#endif

Z2_EZOVEV_LAYOUT(sizeof(z2_ezovev_endpoint_config) == 40, endpoint_size);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_endpoint_config, client_id) == 4, endpoint_client_id);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_endpoint_config, host) == 8, endpoint_host);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_endpoint_config, port) == 16, endpoint_port);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_endpoint_config, token) == 24, endpoint_token);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_endpoint_config, token_length) == 32, endpoint_token_length);

Z2_EZOVEV_LAYOUT(sizeof(z2_ezovev_config) == 104, config_size);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_config, abi_version) == 4, config_abi_version);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_config, endpoints) == 8, config_endpoints);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_config, endpoint_count) == 16, config_endpoint_count);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_config, queue_capacity_messages) == 20, config_capacity);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_config, queue_full_policy) == 24, config_policy);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_config, receive_chunk_bytes) == 28, config_chunk);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_config, socket_receive_buffer_bytes) == 32, config_rcvbuf);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_config, connect_timeout_ms) == 36, config_connect_timeout);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_config, token_send_timeout_ms) == 40, config_token_timeout);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_config, poll_interval_ms) == 44, config_poll_interval);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_config, reconnect_initial_delay_ms) == 48, config_initial);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_config, reconnect_max_delay_ms) == 52, config_max_delay);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_config, stable_connection_ms) == 56, config_stable);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_config, keepalive_idle_ms) == 60, config_keepalive_idle);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_config, keepalive_interval_ms) == 64, config_keepalive_intvl);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_config, keepalive_probe_count) == 68, config_keepalive_cnt);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_config, message_callback) == 72, config_message_callback);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_config, log_callback) == 80, config_log_callback);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_config, state_callback) == 88, config_state_callback);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_config, user_data) == 96, config_user_data);

Z2_EZOVEV_LAYOUT(sizeof(z2_ezovev_stats) == 144, stats_size);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_stats, client_id) == 4, stats_client_id);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_stats, connected) == 8, stats_connected);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_stats, effective_receive_buffer_bytes) == 12, stats_rcvbuf);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_stats, bytes_received) == 16, stats_bytes_received);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_stats, messages_received) == 24, stats_received);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_stats, messages_enqueued) == 32, stats_enqueued);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_stats, messages_delivered) == 40, stats_delivered);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_stats, messages_dropped) == 48, stats_dropped);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_stats, queue_full_events) == 56, stats_queue_full);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_stats, queue_blocked_ns) == 64, stats_blocked);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_stats, connect_attempts) == 72, stats_connects);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_stats, reconnect_attempts) == 80, stats_reconnects);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_stats, receive_errors) == 88, stats_receive_errors);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_stats, protocol_errors) == 96, stats_protocol_errors);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_stats, callback_exceptions) == 104, stats_exceptions);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_stats, queue_depth) == 112, stats_depth);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_stats, queue_capacity) == 120, stats_capacity);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_stats, last_receive_unix_ns) == 128, stats_last_receive);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_stats, last_socket_error) == 136, stats_socket_error);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_stats, reserved) == 140, stats_reserved);

Z2_EZOVEV_LAYOUT(sizeof(z2_ezovev_tls_config) == 88, tls_size);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_tls_config, flags) == 4, tls_flags);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_tls_config, server_name) == 8, tls_server_name);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_tls_config, ca_pem) == 16, tls_ca_pem);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_tls_config, cert_pem) == 24, tls_cert_pem);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_tls_config, key_pem) == 32, tls_key_pem);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_tls_config, ca_pem_length) == 40, tls_ca_pem_length);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_tls_config, cert_pem_length) == 44, tls_cert_pem_length);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_tls_config, key_pem_length) == 48, tls_key_pem_length);
Z2_EZOVEV_LAYOUT(offsetof(z2_ezovev_tls_config, pin_sha256) == 56, tls_pin_sha256);

#undef Z2_EZOVEV_LAYOUT

#ifdef __cplusplus
}
#endif

#endif /* ZEVA2_ROZ_OVUDID_H */
