/* SPDX-License-Identifier: Apache-2.0 */
/* A C application of the library: receives a number of messages from one endpoint by polling,
 * stops, prints the endpoint's statistics and destroys the client.
 *
 *   e2e_client <port> <count>
 *
 * The server on 127.0.0.1:<port> must send frames whose payloads read "message <i>" for i from
 * 0 up. Exit status 0 means every step succeeded and every message was the expected one. */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zeva2_roz_ovudid.h"

/* Also known to the test's server, which checks it; never printed. */
static const char kToken[] = "c-program-token";

enum {
  EXIT_USAGE = 2,
  EXIT_CREATE = 3,
  EXIT_START = 4,
  EXIT_READ = 5,
  EXIT_CONTENT = 6,
  EXIT_STATS = 7,
  EXIT_STOP = 8,
  EXIT_DESTROY = 9
};

/* Consecutive empty 100 ms reads before giving up: 30 seconds without a message. */
#define MAX_IDLE_READS 300

static int parse_u32(const char* text, uint32_t low, uint32_t high, uint32_t* out) {
  char* end = NULL;
  unsigned long value = strtoul(text, &end, 10);
  if (end == text || *end != '\0' || value < low || value > high) return 0;
  *out = (uint32_t)value;
  return 1;
}

/* Takes one message, asking for its length first as an application with variable buffers
 * would. Returns a z2_ezovev_result. */
static z2_ezovev_result read_one(z2_ezovev* client, uint32_t client_id, uint8_t* buffer,
                                 uint32_t* length) {
  z2_ezovev_result result = z2_ezovev_read(client, client_id, NULL, 0, length, 100);
  if (result != Z2_EZOVEV_BUFFER_TOO_SMALL) return result; /* timeout, or an empty message */
  if (*length > Z2_EZOVEV_MAX_PAYLOAD) return Z2_EZOVEV_INVALID_ARGUMENT;
  return z2_ezovev_read(client, client_id, buffer, *length, length, 0);
}

static int receive(z2_ezovev* client, uint32_t client_id, uint32_t count) {
  uint8_t buffer[Z2_EZOVEV_MAX_PAYLOAD];
  char expected[32];
  uint32_t received = 0;
  unsigned idle = 0;
  while (received < count) {
    uint32_t length = 0;
    z2_ezovev_result result = read_one(client, client_id, buffer, &length);
    if (result == Z2_EZOVEV_TIMEOUT) {
      if (++idle == MAX_IDLE_READS) {
        fprintf(stderr, "no message for too long after %" PRIu32 "\n", received);
        return EXIT_READ;
      }
      continue;
    }
    if (result != Z2_EZOVEV_OK) {
      fprintf(stderr, "read: %s\n", z2_ezovev_result_string(result));
      return EXIT_READ;
    }
    idle = 0;
    snprintf(expected, sizeof expected, "message %" PRIu32, received);
    if (length != strlen(expected) || memcmp(buffer, expected, length) != 0) {
      fprintf(stderr, "message %" PRIu32 " has unexpected content (%" PRIu32 " bytes)\n", received,
              length);
      return EXIT_CONTENT;
    }
    ++received;
  }
  printf("received %" PRIu32 " messages\n", received);
  return 0;
}

static int print_stats(z2_ezovev* client, uint32_t client_id) {
  z2_ezovev_stats stats;
  char error[256];
  z2_ezovev_stats_init(&stats);
  if (z2_ezovev_get_stats(client, client_id, &stats) != Z2_EZOVEV_OK) return EXIT_STATS;
  printf("client_id=%" PRIu32 " connected=%" PRIu32 " messages_received=%" PRIu64
         " messages_delivered=%" PRIu64 " bytes_received=%" PRIu64 " queue_depth=%" PRIu64
         " connect_attempts=%" PRIu64 "\n",
         stats.client_id, stats.connected, stats.messages_received, stats.messages_delivered,
         stats.bytes_received, stats.queue_depth, stats.connect_attempts);
  z2_ezovev_copy_last_error(client, error, sizeof error);
  printf("last_error=\"%s\"\n", error);
  return 0;
}

int main(int argc, char** argv) {
  const uint32_t client_id = 1;
  z2_ezovev_endpoint_config endpoint;
  z2_ezovev_config config;
  z2_ezovev* client = NULL;
  z2_ezovev_result result;
  uint32_t port = 0;
  uint32_t count = 0;
  int status;

  if (argc != 3 || !parse_u32(argv[1], 1, 65535, &port) ||
      !parse_u32(argv[2], 0, 1000000, &count)) {
    fprintf(stderr, "usage: e2e_client <port> <count>\n");
    return EXIT_USAGE;
  }

  z2_ezovev_endpoint_config_init(&endpoint);
  endpoint.client_id = client_id;
  endpoint.host = "127.0.0.1";
  endpoint.port = (uint16_t)port;
  endpoint.token = (const uint8_t*)kToken;
  endpoint.token_length = (uint32_t)strlen(kToken);

  z2_ezovev_config_init(&config);
  config.endpoints = &endpoint;
  config.endpoint_count = 1;
  config.queue_capacity_messages = 64;
  config.queue_full_policy = Z2_EZOVEV_QUEUE_FULL_BLOCK;
  config.reconnect_initial_delay_ms = 10;
  config.reconnect_max_delay_ms = 100;

  result = z2_ezovev_create(&config, &client);
  if (result != Z2_EZOVEV_OK) {
    fprintf(stderr, "create: %s\n", z2_ezovev_result_string(result));
    return EXIT_CREATE;
  }
  result = z2_ezovev_start(client);
  if (result != Z2_EZOVEV_OK) {
    fprintf(stderr, "start: %s\n", z2_ezovev_result_string(result));
    z2_ezovev_destroy(client);
    return EXIT_START;
  }

  status = receive(client, client_id, count);

  result = z2_ezovev_stop(client);
  if (result != Z2_EZOVEV_OK && status == 0) status = EXIT_STOP;
  if (status == 0) printf("stopped\n");
  /* Once stopped: a message can be read before the receiving thread has counted it. */
  if (status == 0) status = print_stats(client, client_id);
  result = z2_ezovev_destroy(client);
  if (result != Z2_EZOVEV_OK && status == 0) status = EXIT_DESTROY;
  return status;
}
