#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A real HTTPS server on 127.0.0.1 (an ephemeral port) serving the files of
// root(), with a self-signed certificate made for it. The request path's
// first segment picks the server's behaviour (see https_test_server.py).
class HttpsTestServer {
 public:
  HttpsTestServer();
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  bool running() const { return port_ > 0; }
  QString root() const;
  QString certificate() const;
  // "https://127.0.0.1:<port>/<mode>"
  QString url(const QString& mode) const;
  // One "<path> <User-Agent>" line per request since the last clear.
  QStringList requests() const;
  void clear_requests() const;
  // From now on each new connection waits this long before its TLS handshake,
  // and the mode "late" as long before it answers; 0 ends the waits.
  void set_delay(double seconds) const;

 private:
  QTemporaryDir dir_;
  QProcess process_;
  int port_ = 0;
};
