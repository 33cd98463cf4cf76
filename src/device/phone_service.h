// Where the device library looks for the phone service (the usbmux daemon, usbmuxd) and what stands
// there: what the pre-flight check asks, and what a listing that could reach no service is judged by.
//
// libusbmuxd reads USBMUXD_SOCKET_ADDRESS on every connection: "UNIX:<path>" names a Unix socket, any
// other non-empty value a TCP address; unset or empty means the socket /var/run/usbmuxd. On Linux the
// daemon starts only while a phone is plugged in, and removes its socket when it exits.
//
// Every call is quick and bounded (a stat and a non-blocking connect to a local socket); any thread.
#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

namespace wirehand {

struct PhoneServiceFinding {
  enum class State {
    absent,         // nothing stands at the socket's path: no phone service is running
    not_answering,  // something stands there but accepts no connection; `reason` says why
    answers,        // a listener accepts connections
    not_probed,     // the address is not a local socket (a TCP address), so it is not looked at
  };
  State state = State::absent;
  std::string address;  // the socket's path, or the address as it is set
  std::string reason;   // not_answering only: the system's text for the failed stat or connect, or
                        // "not a socket"
};

#ifndef _WIN32
// The daemon's socket path: USBMUXD_SOCKET_ADDRESS's "UNIX:<path>" when set, else /var/run/usbmuxd;
// nullopt when the variable names another kind of address (a TCP "host:port").
std::optional<std::filesystem::path> usbmuxd_socket_path(const char* socket_address_variable);
// What stands at the Unix socket `path`. A full backlog still counts as a listener.
PhoneServiceFinding probe_unix_socket(const std::filesystem::path& path);
// What stands at the address the variable's value (USBMUXD_SOCKET_ADDRESS, may be null) names.
PhoneServiceFinding find_phone_service(const char* socket_address_variable);
// The same for this process's USBMUXD_SOCKET_ADDRESS, which device children inherit.
PhoneServiceFinding find_phone_service();
#endif

// When `error` is list_devices' failure to reach any phone service (the library's "no device" code
// for the listing, which it gives whenever the daemon's address cannot be used), what stands at the
// service's address now; nullopt for every other error. Linux only: on Windows, where Apple's service
// is a TCP port that runs all the time, always nullopt.
std::optional<PhoneServiceFinding> phone_service_failure(const std::exception& error);

}  // namespace wirehand
