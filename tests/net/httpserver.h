#ifndef EVIZAD_TESTS_HTTPSERVER_H
#define EVIZAD_TESTS_HTTPSERVER_H

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QStandardPaths>
#include <QString>

// nginx on a loopback port serving `root`, and the tests' fault proxy in
// front of it (httpfixture.py says which faults a URL can ask for). Ends
// both when it goes.
class HttpServer
{
public:
    static bool available()
    {
        const QStringList places{QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin"), QStringLiteral("/sbin")};
        return !QStandardPaths::findExecutable(QStringLiteral("nginx")).isEmpty()
            || !QStandardPaths::findExecutable(QStringLiteral("nginx"), places).isEmpty();
    }

    explicit HttpServer(const QString &root, const QString &rate = QString())
    {
        QStringList arguments{QStringLiteral(EVIZAD_HTTP_FIXTURE), root};
        if (!rate.isEmpty())
            arguments << QStringLiteral("--rate") << rate;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PATH"), environment.value(QStringLiteral("PATH")) + QStringLiteral(":/usr/sbin:/sbin"));
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral("python3"), arguments);
        if (!m_process.waitForStarted(10000))
            return;
        while (!m_process.canReadLine() && m_process.waitForReadyRead(10000)) {
        }
        const QList<QByteArray> words = m_process.readLine().trimmed().split(' ');
        if (words.size() >= 4) {
            m_nginxPort = words.at(0).toInt();
            m_proxyPort = words.at(1).toInt();
            m_workdir = words.at(2);
            m_tlsPort = words.at(3).toInt();
        }
    }
    ~HttpServer()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(10000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }

    bool running() const { return m_nginxPort > 0 && m_proxyPort > 0; }
    // NAME straight from nginx.
    QByteArray url(const QByteArray &name) const
    {
        return "http://127.0.0.1:" + QByteArray::number(m_nginxPort) + '/' + name;
    }
    // NAME through the proxy, spoilt by `fault` with `argument`.
    QByteArray faultUrl(const QByteArray &fault, qint64 argument, const QByteArray &name) const
    {
        return "http://127.0.0.1:" + QByteArray::number(m_proxyPort) + '/' + fault + '/' + QByteArray::number(argument)
            + '/' + name;
    }
    // NAME over TLS from nginx with a certificate nobody trusts; empty without openssl.
    QByteArray untrustedUrl(const QByteArray &name) const
    {
        return m_tlsPort > 0 ? "https://127.0.0.1:" + QByteArray::number(m_tlsPort) + '/' + name : QByteArray();
    }
    // nginx's log of what it sent: one line per request, "URI STATUS BYTES".
    QByteArray sentLog() const { return m_workdir + "/sent.log"; }

private:
    QProcess m_process;
    int m_nginxPort = 0;
    int m_proxyPort = 0;
    int m_tlsPort = 0;
    QByteArray m_workdir;
};

#endif
