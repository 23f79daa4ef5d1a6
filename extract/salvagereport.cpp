#include "extract/salvagereport.h"

#include <algorithm>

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
