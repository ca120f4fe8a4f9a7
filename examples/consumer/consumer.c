/* A C application built against an installed copy of the library: creates a client for one
 * endpoint that nobody serves, starts it, waits for its first failed attempt, and stops. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <time.h>

#include <zeva2_roz_ovudid.h>

int main(int argc, char** argv) {
  z2_ezovev_endpoint_config endpoint;
  z2_ezovev_config config;
  z2_ezovev* client = NULL;
  z2_ezovev_stats stats;
  struct timespec pause = {0, 10 * 1000 * 1000};
  int i;

  (void)argv;
  z2_ezovev_endpoint_config_init(&endpoint);
  endpoint.client_id = 1;
  endpoint.host = "127.0.0.1";
  endpoint.port = 9; /* discard: nothing listens */
  z2_ezovev_config_init(&config);
  config.endpoints = &endpoint;
  config.endpoint_count = 1;
  if (argc > 1) config.endpoint_count = 0; /* any argument: show a validation failure */

  if (z2_ezovev_create(&config, &client) != Z2_EZOVEV_OK || z2_ezovev_start(client) != Z2_EZOVEV_OK) {
    fprintf(stderr, "failed to start\n");
    return 1;
  }
  z2_ezovev_stats_init(&stats);
  for (i = 0; i < 500; ++i) {
    z2_ezovev_get_stats(client, 1, &stats);
    if (stats.connect_attempts > 0 && stats.last_socket_error != 0) break;
    nanosleep(&pause, NULL);
  }
  printf("attempts=%llu last_socket_error=%d\n", (unsigned long long)stats.connect_attempts,
         stats.last_socket_error);
  return z2_ezovev_destroy(client) == Z2_EZOVEV_OK && stats.connect_attempts > 0 ? 0 : 1;
}
