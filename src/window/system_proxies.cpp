#include "window/system_proxies.h"

#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#include <QUrl>

namespace morvane {

platform::ProxyChoice proxyChoiceFrom(const QList<QNetworkProxy>& proxies) {
  for (const QNetworkProxy& proxy : proxies) {
    QUrl url;
    switch (proxy.type()) {
      case QNetworkProxy::NoProxy:
        return platform::ProxyChoice::direct();
      case QNetworkProxy::HttpProxy:
      case QNetworkProxy::HttpCachingProxy:
        url.setScheme("http");
        break;
      case QNetworkProxy::Socks5Proxy:
        // The proxy resolves the host name, as the system's own clients let it.
        url.setScheme("socks5h");
        break;
      default:
        continue;  // nothing libcurl can use for an https request
    }
    if (proxy.hostName().isEmpty()) continue;
    url.setHost(proxy.hostName());
    url.setPort(proxy.port());
    QByteArray text = url.toEncoded();
    if (!proxy.user().isEmpty()) {
      // Every byte but the unreserved ones encoded, so that libcurl splits the
      // credentials where they are split here.
      const QByteArray credentials = QUrl::toPercentEncoding(proxy.user()) + ':' +
                                     QUrl::toPercentEncoding(proxy.password()) + '@';
      text.insert(text.indexOf("://") + 3, credentials);
    }
    return platform::ProxyChoice::through(text.toStdString());
  }
  return platform::ProxyChoice::direct();
}

platform::ProxyResolver systemProxyResolver() {
  return [](const std::string& url) {
    const QNetworkProxyQuery query(QUrl(QString::fromStdString(url)));
    return proxyChoiceFrom(QNetworkProxyFactory::systemProxyForQuery(query));
  };
}

}  // namespace morvane
