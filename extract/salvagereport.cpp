#include "extract/salvagereport.h"

#include <algorithm>

namespace {

// By hand rather than through QJsonObject, which would sort the keys.
void appendString(QByteArray &out, const QString &text)
{
    out += '"';
    for (const char c : text.toUtf8()) {
        const uchar u = uchar(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (u < 0x20 || u == 0x7f) {
            out += "\\u00";
            out += QByteArray::number(u, 16).rightJustified(2, '0');
        } else {
            out += c;
        }
    }
    out += '"';
}

} // namespace

int SalvageReport::count(Status status) const
{
    return int(std::count_if(entries.begin(), entries.end(),
                             [status](const Entry &entry) { return entry.status == status; }));
}

int SalvageReport::unverified() const
{
    return int(std::count_if(entries.begin(), entries.end(),
                             [](const Entry &entry) { return entry.status == Status::Ok && !entry.verified; }));
}

QString SalvageReport::statusName(Status status)
{
    switch (status) {
    case Status::Ok:
        return QStringLiteral("ok");
    case Status::Damaged:
        return QStringLiteral("damaged");
    case Status::Lost:
        return QStringLiteral("lost");
    case Status::Refused:
        return QStringLiteral("refused");
    }
    return QString();
}

QByteArray salvageReportJson(const SalvageReport &report)
{
    QByteArray out = "{\"complete\": ";
    out += report.complete ? "true" : "false";
    out += ", \"entries\": [";
    for (int i = 0; i < report.entries.size(); ++i) {
        const SalvageReport::Entry &entry = report.entries[i];
        out += i == 0 ? "\n  {\"path\": " : ",\n  {\"path\": ";
        if (entry.named)
            appendString(out, entry.path);
        else
            out += "null";
        out += ", \"status\": ";
        appendString(out, SalvageReport::statusName(entry.status));
        out += entry.verified ? ", \"verified\": true" : ", \"verified\": false";
        out += ", \"offset\": " + QByteArray::number(entry.offset);
        out += ", \"size\": " + (entry.size >= 0 ? QByteArray::number(entry.size) : QByteArray("null"));
        out += ", \"message\": ";
        appendString(out, entry.message);
        out += '}';
    }
    out += report.entries.isEmpty() ? "], \"damage\": [" : "\n], \"damage\": [";
    for (int i = 0; i < report.damage.size(); ++i) {
        const SalvageReport::Damage &damage = report.damage[i];
        out += i == 0 ? "\n  {\"offset\": " : ",\n  {\"offset\": ";
        out += QByteArray::number(damage.offset);
        out += ", \"length\": " + QByteArray::number(damage.length);
        out += ", \"message\": ";
        appendString(out, damage.message);
        out += '}';
    }
    out += report.damage.isEmpty() ? "]}\n" : "\n]}\n";
    return out;
}
