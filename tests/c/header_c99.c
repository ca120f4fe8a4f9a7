/* SPDX-License-Identifier: Apache-2.0 */
/* Compiled as C99 with -pedantic -Werror: the public header must stay plain C. */
#include "zeva2_roz_ovudid.h"

uint32_t header_c99_abi(void) { return z2_ezovev_get_abi_version(); }
