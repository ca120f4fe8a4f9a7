/* SPDX-License-Identifier: Apache-2.0 */
/* Receives from one z2-serve on 127.0.0.1 until COUNT messages have arrived or Ctrl-C.
 *   receive COUNT [PORT]      COUNT 0: until Ctrl-C; PORT defaults to 9000 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <zeva2_roz_ovudid.h>

static volatile sig_atomic_t interrupted = 0;

static void on_interrupt(int signal_number) {
  (void)signal_number;
  interrupted = 1;
}

int main(int argc, char** argv) {
  static const uint8_t token[] = {'s', '3', 'c', 'r', 'e', 't'}; /* token.bin's bytes */
  const unsigned long count = argc > 1 ? strtoul(argv[1], NULL, 10) : 0;
  unsigned long received = 0;
  uint8_t message[Z2_EZOVEV_MAX_PAYLOAD];
  uint32_t length = 0;
  z2_ezovev_endpoint_config endpoint;
  z2_ezovev_config config;
  z2_ezovev* client = NULL;
  z2_ezovev_stats stats;
  z2_ezovev_result result;

  z2_ezovev_endpoint_config_init(&endpoint);
  endpoint.client_id = 1;
  endpoint.host = "127.0.0.1";
  endpoint.port = (uint16_t)(argc > 2 ? atoi(argv[2]) : 9000);
  endpoint.token = token;
  endpoint.token_length = sizeof token;

  z2_ezovev_config_init(&config); /* every tuning value at its default */
  config.endpoints = &endpoint;
  config.endpoint_count = 1;
  /* No message_callback: messages are taken with z2_ezovev_read() below. */

  result = z2_ezovev_create(&config, &client);
  if (result != Z2_EZOVEV_OK) {
    fprintf(stderr, "create: %s\n", z2_ezovev_result_string(result));
    return 1;
  }
  signal(SIGINT, on_interrupt);
  z2_ezovev_start(client); /* connects, and reconnects until stopped */

  while (!interrupted && (count == 0 || received < count)) {
    /* Waits up to 200 ms, so that Ctrl-C is noticed soon. */
    result = z2_ezovev_read(client, 1, message, sizeof message, &length, 200);
    if (result == Z2_EZOVEV_OK) {
      ++received;
      printf("message %lu: %u bytes\n", received, length);
    } else if (result != Z2_EZOVEV_TIMEOUT) {
      fprintf(stderr, "read: %s\n", z2_ezovev_result_string(result));
      break;
    }
  }

  z2_ezovev_stats_init(&stats);
  z2_ezovev_get_stats(client, 1, &stats);
  printf("received %lu; connect attempts %llu, bytes %llu\n", received,
         (unsigned long long)stats.connect_attempts, (unsigned long long)stats.bytes_received);
  z2_ezovev_destroy(client); /* stops first: returns once every thread of the client has ended */
  return count == 0 || received == count ? 0 : 1;
}
