// advertise_host: the DNS-SD advertisement of a bound server's discovery responder.
//
// Registers the host's service record (its name and id from the discovery configuration, the
// responder's UDP port) while the returned registration lives; dropping it withdraws the
// service. Writes "host: advertising {} on UDP {} (Bonjour)" (the record's instance label, the
// port) or "host: not advertised over Bonjour: {}" through `log`. Gives nothing, and writes
// nothing, when the server has no discovery responder or no host record to announce. Blocks as
// the registration does (up to the client's register wait).
#pragma once

#include <memory>

#include "lumaro/base/log.h"
#include "lumaro/dns_sd/dns_sd.h"
#include "lumaro/host_core/host_server.h"

namespace lumaro::host_core {

std::unique_ptr<dns_sd::DnsSdRegistration> advertise_host(const std::shared_ptr<dns_sd::DnsSd>& dns_sd,
                                                          const HostServer& server, const base::LineSink& log);

}  // namespace lumaro::host_core
