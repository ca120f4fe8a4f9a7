// SPDX-License-Identifier: Apache-2.0
// The metrics headers promise C++17: built at that level, every template instantiated once.
#include "zeva2_roz_ovudid_metrics.hpp"
#if Z2_HAVE_PROMETHEUS_CPP
#include "zeva2_roz_ovudid_prometheus.hpp"
#endif

namespace {

// Nothing calls these functions, and the unnamed namespace keeps them from other files, so
// compiling them is the whole check; maybe_unused keeps the compiler from warning about that.
[[maybe_unused]] std::string render_both(const zeva2_roz_ovudid::Client& client,
                                         const std::vector<zeva2_roz_ovudid::metrics::Endpoint>& e,
                                         const zeva2_roz_ovudid::metrics::StateTracker& states) {
  std::string text = zeva2_roz_ovudid::metrics::render(client, e, states, "app_");
#if Z2_HAVE_PROMETHEUS_CPP
  const zeva2_roz_ovudid::metrics::Collector collector(client, e, states);
  // Appending the size uses the result of Collect(), so the call is compiled against the
  // collector's real signature.
  text += std::to_string(collector.Collect().size());
#endif
  return text;
}

[[maybe_unused]] std::size_t from_config(const zeva2_roz_ovudid::Config& config) {
  return zeva2_roz_ovudid::metrics::endpoints(config).size();
}

}  // namespace
