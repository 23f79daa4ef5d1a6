#ifndef EVIZAD_POSITIONALFILE_H
#define EVIZAD_POSITIONALFILE_H

#include <QIODevice>

// An open file read at positions (pread): a seek costs no system call, and
// the descriptor's own offset never moves, so that other threads may copy
// from the same descriptor meanwhile. Read-only; the descriptor stays the
// caller's. Internal to extract/.
class PositionalFile final : public QIODevice
{
public:
    // `size`: the file's, as its owner found it.
    PositionalFile(int fd, qint64 size);
    ~PositionalFile() override;

    bool isSequential() const override { return false; }
    qint64 size() const override { return m_size; }

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    const int m_fd;
    const qint64 m_size;
};

#endif
