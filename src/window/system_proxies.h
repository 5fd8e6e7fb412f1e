#pragma once
// The system's proxy settings as the sessions' proxy resolver. QtNetwork reads
// them: on macOS the network settings (manual HTTP and HTTPS proxies, their
// exceptions, a PAC file, run for each URL), elsewhere the usual environment
// variables.

#include <QList>
#include <QNetworkProxy>

#include "platform/url_session.h"

namespace morvane {

platform::ProxyResolver systemProxyResolver();

// The route libcurl is to take for the first usable entry of QtNetwork's
// answer (an HTTP or SOCKS 5 proxy, or none); an answer without one is direct.
platform::ProxyChoice proxyChoiceFrom(const QList<QNetworkProxy>& proxies);

}  // namespace morvane
