// The DNS service functions over the Avahi mDNS daemon, reached through its client library on
// the system bus (DBUS_SYSTEM_BUS_ADDRESS moves the bus).
//
// Registering publishes the service in its domain on every interface and protocol the daemon
// serves; the daemon's own host name and addresses stand in for the computer's (a requested host
// name that differs from the daemon's is not published, since no address record would carry it).
// Browsing and resolving use IPv4. A deregistration completes at once (no callback); a cancelled
// registration or browse reports ERROR_CANCELLED on the caller's thread before the cancel returns.
// When the daemon goes away, what is pending fails with ERROR_SERVICE_NOT_ACTIVE and every later
// call fails: open a new table once the daemon is back.
//
// Threads: one Avahi poll thread runs every callback; operations take the poll's lock and may be
// called from any thread except from inside a callback. Dropping the table stops the poll thread,
// withdraws every registration and drops the callbacks that have not run.
#pragma once

#include <chrono>
#include <memory>

#include "lumaro/dns_sd/dns_service_api.h"

namespace lumaro::platform::dns_service::linux {

// The table, or nothing when no Avahi daemon answers (the system has no DNS service functions).
// Waits up to `wait_running` for the daemon to finish establishing its host name.
std::shared_ptr<dns_sd::DnsServiceApi> open_dns_service_linux(
    std::chrono::nanoseconds wait_running = std::chrono::seconds(2));

}  // namespace lumaro::platform::dns_service::linux
