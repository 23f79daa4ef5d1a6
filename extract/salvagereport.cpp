/*
 * Tallies salvaged entries, listing them all or, with a callback set, holding back just the newest
 * so that it can still change. Adding the next entry or finishing hands the held one on, so the
 * last needs a closing finish(). Whole entries handed on survive as counters alone.
 */
#include "extract/salvagereport.h"

#include <algorithm>

void SalvageReport::add(const Entry &entry)
{
    finish();
    if (onEntry)
        m_held = entry;
    else
        entries.append(entry);
}

SalvageReport::Entry *SalvageReport::last()
{
    if (onEntry)
        return m_held ? &*m_held : nullptr;
    return entries.isEmpty() ? nullptr : &entries.last();
}

void SalvageReport::finish()
{
    if (!m_held)
        return;
    const Entry entry = std::move(*m_held);
    // A moved-from optional still holds a value: without the reset the entry would be handed on
    // and counted again.
    m_held.reset();
    onEntry(entry);
    if (entry.status != Status::Ok) {
        entries.append(entry);
        return;
    }
    ++m_passedWhole;
    if (!entry.verified)
        ++m_passedUnverified;
}

int SalvageReport::size() const
{
    // With a callback, five adds of which the second is damaged give 1 kept + 3 passed + 1 held =
    // 5.
    return entries.size() + m_passedWhole + (m_held ? 1 : 0);
}

int SalvageReport::count(Status status) const
{
    return int(std::count_if(entries.begin(), entries.end(),
                             [status](const Entry &entry) { return entry.status == status; }))
           + (status == Status::Ok ? m_passedWhole : 0) + (m_held && m_held->status == status ? 1 : 0);
}

int SalvageReport::unverified() const
{
    const auto unverified = [](const Entry &entry) { return entry.status == Status::Ok && !entry.verified; };
    return int(std::count_if(entries.begin(), entries.end(), unverified)) + m_passedUnverified
           + (m_held && unverified(*m_held) ? 1 : 0);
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
