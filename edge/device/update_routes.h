#pragma once
// The update routes: GET /api/version (which build answers on the port, on which machine and
// from which folder), POST /api/updates/download (fetch an offered installer and its signature,
// keep them only once both the SHA-256 digest and the Ed25519 signature pass) and POST
// /api/updates/apply (check the kept installer again, hand it to the updater program and stop
// the server). One apply hands over at a time, and none once the server's stop has begun or an
// update was handed over (409 saying which), so that one updater runs and its report is the
// run's own.
//
// The download writes to a temporary name in the updates folder and renames the installer to
// its final name only after both checks passed, so nothing but a verified installer ever stands
// under that name; the part files of a download killed midway are removed at start. Offers are
// refused unless the version is newer than the running one and the addresses are https (or
// http to this machine); an installer is kept, and applied, only when its own package is this
// system's and its own version the offered one. One download runs at a time, on a thread of its own (a second is refused
// with 409), within a deadline, a minimum rate and size limits for the installer and the
// signature.
#include <memory>

#include "device/device_services.h"
#include "device/update_signature.h"  // sha256_hex
#include "server/web_app.h"

namespace velmora::device {

void setup_update_routes(server::App& app, std::shared_ptr<DeviceServices> services);

// The installer's path for `version` in the updates folder (reads the version record).
std::filesystem::path installer_path(const DeviceServices& s, const std::string& version);


}  // namespace velmora::device
