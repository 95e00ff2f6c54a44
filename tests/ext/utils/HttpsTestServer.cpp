#include "HttpsTestServer.h"

#include <QDir>
#include <QFile>

#include <cstdio>

namespace {

// Output is merged so a failure shows everything the program printed. The run fails on a non-zero
// exit or after 30 seconds without finishing.
bool run(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(program, arguments);
  if (!process.waitForFinished(30000) || process.exitCode() != 0) {
    std::fprintf(stderr, "%s failed: %s\n", qPrintable(program), process.readAll().constData());
    return false;
  }
  return true;
}

}  // namespace

HttpsTestServer::HttpsTestServer() {
  QDir(dir_.path()).mkdir(QStringLiteral("root"));
  const QString key = dir_.filePath(QStringLiteral("key.pem"));
  if (!run(QStringLiteral("openssl"),
           {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
            "-out", certificate(), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}))
    return;
  // The server's own output stays off the test's standard output, which tests capture.
  process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  // Debian's interpreter: another Python may come first on the PATH.
  process_.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(HTTPS_TEST_SERVER_SCRIPT), "--root", root(),
                                                      "--cert", certificate(), "--key", key, "--log",
                                                      dir_.filePath(QStringLiteral("requests.log")), "--delay",
                                                      dir_.filePath(QStringLiteral("delay"))});
  // Each wait allows up to 10 seconds, and the first complete line is taken as the port number.
  while (process_.waitForReadyRead(10000)) {
    if (!process_.canReadLine()) continue;
    port_ = process_.readLine().trimmed().toInt();
    break;
  }
}

HttpsTestServer::~HttpsTestServer() {
  if (process_.state() != QProcess::NotRunning) {
    process_.kill();
    process_.waitForFinished(5000);
  }
}

QString HttpsTestServer::root() const { return dir_.filePath(QStringLiteral("root")); }

QString HttpsTestServer::certificate() const { return dir_.filePath(QStringLiteral("cert.pem")); }

QString HttpsTestServer::url(const QString& mode) const {
  return QStringLiteral("https://127.0.0.1:%1/%2").arg(port_).arg(mode);
}

QStringList HttpsTestServer::requests() const {
  QFile log(dir_.filePath(QStringLiteral("requests.log")));
  if (!log.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void HttpsTestServer::clear_requests() const { QFile::remove(dir_.filePath(QStringLiteral("requests.log"))); }

void HttpsTestServer::set_delay(double seconds) const {
  QFile file(dir_.filePath(QStringLiteral("delay")));
  // Zero or a negative value removes the delay file; otherwise the number is written as text.
  if (seconds <= 0) {
    file.remove();
    return;
  }
  if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(QByteArray::number(seconds));
}
