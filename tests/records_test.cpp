// SPDX-License-Identifier: Apache-2.0
// The functions that need no client: result texts, the ABI version and the record initialisers,
// plus the handling of null and empty handles that every client function shares.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "api/handle.hpp"
#include "zeva2_roz_ovudid.h"

namespace {

constexpr unsigned char kJunk = 0xA5;

template <typename Record>
std::array<unsigned char, sizeof(Record)> bytes_of(const Record& record) {
  std::array<unsigned char, sizeof(Record)> bytes{};
  std::memcpy(bytes.data(), &record, sizeof(Record));
  return bytes;
}

template <typename Record>
void fill_with_junk(Record& record) {
  std::memset(static_cast<void*>(&record), kJunk, sizeof(Record));
}

TEST(ResultString, EveryCodeAndUnknownValues) {
  struct Row {
    z2_ezovev_result code;
    const char* text;
  };
  const Row rows[] = {
      {Z2_EZOVEV_OK, "ok"},
      {Z2_EZOVEV_TIMEOUT, "timeout"},
      {Z2_EZOVEV_BUFFER_TOO_SMALL, "buffer too small"},
      {Z2_EZOVEV_STOPPED, "stopped"},
      {Z2_EZOVEV_INVALID_ARGUMENT, "invalid argument"},
      {Z2_EZOVEV_INVALID_STATE, "invalid state"},
      {Z2_EZOVEV_OUT_OF_MEMORY, "out of memory"},
      {Z2_EZOVEV_SYSTEM_ERROR, "system error"},
      {Z2_EZOVEV_WRONG_DELIVERY_MODE, "wrong delivery mode"},
      {Z2_EZOVEV_REENTRANT_CALL, "reentrant lifecycle call"},
      {Z2_EZOVEV_PROTOCOL_ERROR, "protocol error"},
      {Z2_EZOVEV_QUEUE_FULL, "queue full"},
      {-9, "unknown result"},
      {4, "unknown result"},
      {std::numeric_limits<std::int32_t>::max(), "unknown result"},
      {std::numeric_limits<std::int32_t>::min(), "unknown result"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    const char* text = z2_ezovev_result_string(row.code);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, row.text);
    // Static storage: the same text comes back on every call.
    EXPECT_EQ(z2_ezovev_result_string(row.code), text);
  }
}

TEST(AbiVersion, IsOneAndMatchesTheHeader) {
  EXPECT_EQ(z2_ezovev_get_abi_version(), 1u);
  EXPECT_EQ(z2_ezovev_get_abi_version(), Z2_EZOVEV_ABI_VERSION);
}

TEST(RecordInit, NullPointersAreIgnored) {
  // Must return without touching memory; a crash here fails the test binary.
  z2_ezovev_config_init(nullptr);
  z2_ezovev_endpoint_config_init(nullptr);
  z2_ezovev_stats_init(nullptr);
  SUCCEED();
}

TEST(RecordInit, ConfigGetsEveryDefaultAndZeroesTheRest) {
  z2_ezovev_config config;
  fill_with_junk(config);
  z2_ezovev_config_init(&config);

  EXPECT_EQ(config.struct_size, 104u);
  EXPECT_EQ(config.abi_version, 1u);
  EXPECT_EQ(config.endpoints, nullptr);
  EXPECT_EQ(config.endpoint_count, 0u);
  EXPECT_EQ(config.queue_capacity_messages, 16384u);
  EXPECT_EQ(config.queue_full_policy, Z2_EZOVEV_QUEUE_FULL_DISCONNECT);
  EXPECT_EQ(config.receive_chunk_bytes, 262144u);
  EXPECT_EQ(config.socket_receive_buffer_bytes, 16777216);
  EXPECT_EQ(config.connect_timeout_ms, 3000u);
  EXPECT_EQ(config.token_send_timeout_ms, 1000u);
  EXPECT_EQ(config.poll_interval_ms, 50u);
  EXPECT_EQ(config.reconnect_initial_delay_ms, 100u);
  EXPECT_EQ(config.reconnect_max_delay_ms, 3000u);
  EXPECT_EQ(config.stable_connection_ms, 5000u);
  EXPECT_EQ(config.keepalive_idle_ms, 30000u);
  EXPECT_EQ(config.keepalive_interval_ms, 10000u);
  EXPECT_EQ(config.keepalive_probe_count, 3u);
  EXPECT_EQ(config.message_callback, nullptr);
  EXPECT_EQ(config.log_callback, nullptr);
  EXPECT_EQ(config.state_callback, nullptr);
  EXPECT_EQ(config.user_data, nullptr);

  // The pointers and the count as raw bytes: a null pointer need not be all-zero bytes in
  // general, but the record promises zeroed bytes here.
  const auto bytes = bytes_of(config);
  for (std::size_t i = 8; i < 20; ++i) EXPECT_EQ(bytes[i], 0u) << "byte " << i;
  for (std::size_t i = 72; i < 104; ++i) EXPECT_EQ(bytes[i], 0u) << "byte " << i;
}

TEST(RecordInit, EndpointAndStatsAreZeroedApartFromTheirSize) {
  z2_ezovev_endpoint_config endpoint;
  fill_with_junk(endpoint);
  z2_ezovev_endpoint_config_init(&endpoint);
  EXPECT_EQ(endpoint.struct_size, 40u);
  const auto endpoint_bytes = bytes_of(endpoint);
  for (std::size_t i = 4; i < endpoint_bytes.size(); ++i) {
    EXPECT_EQ(endpoint_bytes[i], 0u) << "endpoint byte " << i;
  }

  z2_ezovev_stats stats;
  fill_with_junk(stats);
  z2_ezovev_stats_init(&stats);
  EXPECT_EQ(stats.struct_size, 144u);
  const auto stats_bytes = bytes_of(stats);
  for (std::size_t i = 4; i < stats_bytes.size(); ++i) {
    EXPECT_EQ(stats_bytes[i], 0u) << "stats byte " << i;
  }
}

TEST(RecordInit, WritesNothingBeyondTheRecord) {
  // Records embedded in a larger caller structure: the init functions write their own size only.
  struct {
    z2_ezovev_config config;
    unsigned char after_config[16];
    z2_ezovev_endpoint_config endpoint;
    unsigned char after_endpoint[16];
    z2_ezovev_stats stats;
    unsigned char after_stats[16];
  } block;
  std::memset(static_cast<void*>(&block), kJunk, sizeof block);
  z2_ezovev_config_init(&block.config);
  z2_ezovev_endpoint_config_init(&block.endpoint);
  z2_ezovev_stats_init(&block.stats);
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(block.after_config[i], kJunk) << i;
    EXPECT_EQ(block.after_endpoint[i], kJunk) << i;
    EXPECT_EQ(block.after_stats[i], kJunk) << i;
  }
}

// Every function that takes a handle rejects a null one and one whose cell holds no client.
TEST(Handle, NullAndEmptyHandlesAreInvalidArguments) {
  z2_ezovev empty{};
  z2_ezovev* const handles[] = {nullptr, &empty};
  for (z2_ezovev* handle : handles) {
    SCOPED_TRACE(handle == nullptr ? "null handle" : "empty cell");
    EXPECT_EQ(z2_ezovev_start(handle), Z2_EZOVEV_INVALID_ARGUMENT);
    EXPECT_EQ(z2_ezovev_stop(handle), Z2_EZOVEV_INVALID_ARGUMENT);

    std::uint8_t buffer[16] = {};
    std::uint32_t length = 77;
    EXPECT_EQ(z2_ezovev_read(handle, 0, buffer, sizeof buffer, &length, 0),
              Z2_EZOVEV_INVALID_ARGUMENT);
    EXPECT_EQ(length, 77u);

    z2_ezovev_stats stats;
    z2_ezovev_stats_init(&stats);
    stats.client_id = 12345;
    EXPECT_EQ(z2_ezovev_get_stats(handle, 0, &stats), Z2_EZOVEV_INVALID_ARGUMENT);
    EXPECT_EQ(stats.client_id, 12345u);

    char text[8];
    std::memset(text, 'X', sizeof text);
    EXPECT_EQ(z2_ezovev_copy_last_error(handle, text, sizeof text), 1u);
    EXPECT_EQ(text[0], '\0');
    EXPECT_EQ(text[1], 'X');
    EXPECT_EQ(z2_ezovev_copy_last_error(handle, nullptr, 0), 1u);

    // Last: destroy must not free a cell it refuses.
    EXPECT_EQ(z2_ezovev_destroy(handle), Z2_EZOVEV_INVALID_ARGUMENT);
  }
}

}  // namespace
