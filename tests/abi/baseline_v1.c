/* SPDX-License-Identifier: Apache-2.0 */
/* ABI baseline of version 1, committed once and never edited: each exported function must keep
 * the exact type below, and each record its size and field offsets. A change that breaks an
 * application built against version 1 stops this file from compiling. */
#include <stddef.h>

#include "zeva2_roz_ovudid.h"

/* Nothing here runs; every check is settled during compilation. Typed constant pointers pin the
   function signatures, assignments into a config record pin the callback types, and ABI_CHECK pins
   constants, sizes and offsets. ABI_CHECK declares an array type of length 1 when its condition
   holds and of length -1, which the compiler must reject, when it does not. The name becomes part
   of the typedef, so each check needs its own: C99 does not allow the same typedef twice in one
   scope. */
#define ABI_CHECK(cond, name) typedef char abi_v1_##name[(cond) ? 1 : -1]

/* Functions: assigning to a pointer of the baseline type fails on any change of signature. */
uint32_t (*const abi_get_abi_version)(void) = z2_ezovev_get_abi_version;
const char* (*const abi_result_string)(int32_t) = z2_ezovev_result_string;
void (*const abi_endpoint_config_init)(z2_ezovev_endpoint_config*) = z2_ezovev_endpoint_config_init;
void (*const abi_config_init)(z2_ezovev_config*) = z2_ezovev_config_init;
void (*const abi_stats_init)(z2_ezovev_stats*) = z2_ezovev_stats_init;
/* The client type appears through pointers only, and no check below takes its size or an offset,
   so its layout may change without breaking this baseline. */
int32_t (*const abi_create)(const z2_ezovev_config*, z2_ezovev**) = z2_ezovev_create;
int32_t (*const abi_start)(z2_ezovev*) = z2_ezovev_start;
int32_t (*const abi_stop)(z2_ezovev*) = z2_ezovev_stop;
int32_t (*const abi_destroy)(z2_ezovev*) = z2_ezovev_destroy;
/* The check sees types, not meanings: the three uint32_t parameters look alike to it, so
   exchanging two of them would still compile. Their order has to be kept by hand. */
int32_t (*const abi_read)(z2_ezovev*, uint32_t, uint8_t*, uint32_t, uint32_t*, uint32_t) =
    z2_ezovev_read;
int32_t (*const abi_get_stats)(z2_ezovev*, uint32_t, z2_ezovev_stats*) = z2_ezovev_get_stats;
uint32_t (*const abi_copy_last_error)(z2_ezovev*, char*, uint32_t) = z2_ezovev_copy_last_error;

/* Callback types. */
void (*abi_message_callback)(void*, uint32_t, const uint8_t*, uint32_t);
void (*abi_log_callback)(void*, uint32_t, uint32_t, const char*);
void (*abi_state_callback)(void*, uint32_t, uint32_t, int32_t);
/* Compiled but never called. Each assignment draws a diagnostic when the field's return or
   parameter types differ from the baseline pointer. */
static void abi_callback_types(z2_ezovev_config* c) {
  c->message_callback = abi_message_callback;
  c->log_callback = abi_log_callback;
  c->state_callback = abi_state_callback;
}
/* Taking the address counts as a use of the static function; without it -Wall would report it as
   unused, and the test that compiles this file accepts no output at all. */
void (*const abi_use_callback_types)(z2_ezovev_config*) = abi_callback_types;

/* Values. */
ABI_CHECK(Z2_EZOVEV_ABI_VERSION == 1, abi_version);
ABI_CHECK(Z2_EZOVEV_OK == 0 && Z2_EZOVEV_TIMEOUT == 1 && Z2_EZOVEV_BUFFER_TOO_SMALL == 2 &&
              Z2_EZOVEV_STOPPED == 3,
          outcomes);
/* Errors are negative while the outcomes above are zero or positive, so the sign alone tells them
   apart. Applications hold these numbers compiled in, so an existing code cannot be renumbered. */
ABI_CHECK(Z2_EZOVEV_INVALID_ARGUMENT == -1 && Z2_EZOVEV_INVALID_STATE == -2 &&
              Z2_EZOVEV_OUT_OF_MEMORY == -3 && Z2_EZOVEV_SYSTEM_ERROR == -4 &&
              Z2_EZOVEV_WRONG_DELIVERY_MODE == -5 && Z2_EZOVEV_REENTRANT_CALL == -6 &&
              Z2_EZOVEV_PROTOCOL_ERROR == -7 && Z2_EZOVEV_QUEUE_FULL == -8,
          errors);
ABI_CHECK(Z2_EZOVEV_QUEUE_FULL_BLOCK == 0 && Z2_EZOVEV_QUEUE_FULL_DROP == 1 &&
              Z2_EZOVEV_QUEUE_FULL_DISCONNECT == 2,
          policies);
ABI_CHECK(Z2_EZOVEV_LOG_INFO == 1 && Z2_EZOVEV_LOG_WARNING == 2 && Z2_EZOVEV_LOG_ERROR == 3,
          levels);
ABI_CHECK(Z2_EZOVEV_STATE_CONNECTING == 1 && Z2_EZOVEV_STATE_CONNECTED == 2 &&
              Z2_EZOVEV_STATE_DISCONNECTED == 3 && Z2_EZOVEV_STATE_STOPPED == 4,
          states);

/* Records. */
#define FIELD(type, field, offset, size) \
  ABI_CHECK(offsetof(type, field) == (offset) && sizeof(((type*)0)->field) == (size), type##_##field)

/* The last field ends at 32 + 4 = 36, and the 8-byte alignment of the pointers rounds the size up
   to 40. The pointer sizes tie this baseline to 64-bit targets. */
ABI_CHECK(sizeof(z2_ezovev_endpoint_config) == 40, endpoint_size);
FIELD(z2_ezovev_endpoint_config, struct_size, 0, 4);
FIELD(z2_ezovev_endpoint_config, client_id, 4, 4);
FIELD(z2_ezovev_endpoint_config, host, 8, 8);
/* The port ends at 18; six bytes of padding follow, because the next pointer must start at a
   multiple of 8. */
FIELD(z2_ezovev_endpoint_config, port, 16, 2);
FIELD(z2_ezovev_endpoint_config, token, 24, 8);
FIELD(z2_ezovev_endpoint_config, token_length, 32, 4);

ABI_CHECK(sizeof(z2_ezovev_config) == 104, config_size);
FIELD(z2_ezovev_config, struct_size, 0, 4);
FIELD(z2_ezovev_config, abi_version, 4, 4);
FIELD(z2_ezovev_config, endpoints, 8, 8);
FIELD(z2_ezovev_config, endpoint_count, 16, 4);
/* Fourteen 4-byte fields run from offset 16 to 72. Their even number lets the first callback
   pointer follow without padding. */
FIELD(z2_ezovev_config, queue_capacity_messages, 20, 4);
FIELD(z2_ezovev_config, queue_full_policy, 24, 4);
FIELD(z2_ezovev_config, receive_chunk_bytes, 28, 4);
FIELD(z2_ezovev_config, socket_receive_buffer_bytes, 32, 4);
FIELD(z2_ezovev_config, connect_timeout_ms, 36, 4);
FIELD(z2_ezovev_config, token_send_timeout_ms, 40, 4);
FIELD(z2_ezovev_config, poll_interval_ms, 44, 4);
/* Exchanging this field with the next would leave the record at 104 bytes, but the offsets 48 and
   52 would swap and both checks would fail. */
FIELD(z2_ezovev_config, reconnect_initial_delay_ms, 48, 4);
FIELD(z2_ezovev_config, reconnect_max_delay_ms, 52, 4);
FIELD(z2_ezovev_config, stable_connection_ms, 56, 4);
FIELD(z2_ezovev_config, keepalive_idle_ms, 60, 4);
FIELD(z2_ezovev_config, keepalive_interval_ms, 64, 4);
FIELD(z2_ezovev_config, keepalive_probe_count, 68, 4);
FIELD(z2_ezovev_config, message_callback, 72, 8);
FIELD(z2_ezovev_config, log_callback, 80, 8);
FIELD(z2_ezovev_config, state_callback, 88, 8);
FIELD(z2_ezovev_config, user_data, 96, 8);

ABI_CHECK(sizeof(z2_ezovev_stats) == 144, stats_size);
FIELD(z2_ezovev_stats, struct_size, 0, 4);
FIELD(z2_ezovev_stats, client_id, 4, 4);
FIELD(z2_ezovev_stats, connected, 8, 4);
FIELD(z2_ezovev_stats, effective_receive_buffer_bytes, 12, 4);
/* Fifteen 8-byte fields start here: 16 + 15 * 8 = 136, where the two closing 4-byte fields begin. */
FIELD(z2_ezovev_stats, bytes_received, 16, 8);
FIELD(z2_ezovev_stats, messages_received, 24, 8);
FIELD(z2_ezovev_stats, messages_enqueued, 32, 8);
FIELD(z2_ezovev_stats, messages_delivered, 40, 8);
FIELD(z2_ezovev_stats, messages_dropped, 48, 8);
FIELD(z2_ezovev_stats, queue_full_events, 56, 8);
FIELD(z2_ezovev_stats, queue_blocked_ns, 64, 8);
FIELD(z2_ezovev_stats, connect_attempts, 72, 8);
FIELD(z2_ezovev_stats, reconnect_attempts, 80, 8);
FIELD(z2_ezovev_stats, receive_errors, 88, 8);
FIELD(z2_ezovev_stats, protocol_errors, 96, 8);
FIELD(z2_ezovev_stats, callback_exceptions, 104, 8);
FIELD(z2_ezovev_stats, queue_depth, 112, 8);
FIELD(z2_ezovev_stats, queue_capacity, 120, 8);
FIELD(z2_ezovev_stats, last_receive_unix_ns, 128, 8);
FIELD(z2_ezovev_stats, last_socket_error, 136, 4);
/* Names the four bytes that would otherwise be tail padding: the size is 144 with or without this
   field. */
FIELD(z2_ezovev_stats, reserved, 140, 4);
