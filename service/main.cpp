// metacached: serves the user and post meta of a WordPress database to local PHP
// processes over a Unix socket, from memory after the first load of each object.
#include "service/socket_service.h"
#include "service/startup.h"

#include "metacached_version.h"

// Kept in the binary, stripped or not, so that the version of an installed daemon can be read.
[[gnu::used]] static constexpr const char* versionIdent = metacachedIdent;

int main(int argc, char** argv) {
  metacached::service::startUp(argc, argv);
  metacached::service::runSocketService();
}
