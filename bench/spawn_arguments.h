#pragma once

// The benchmarks start their children with posix_spawn, not QProcess, so
// that wait4 can give each one's own CPU time and peak memory.

#include <QByteArray>
#include <QStringList>

#include <vector>

namespace tolvex::bench {

// A command's words as posix_spawn takes them: null-ended pointers into
// copies that live as long as this object.
class SpawnArguments {
public:
    explicit SpawnArguments(const QStringList &command)
    {
        for (const QString &word : command)
            m_words.push_back(word.toLocal8Bit());
        for (QByteArray &word : m_words)
            m_argv.push_back(word.data());
        m_argv.push_back(nullptr);
    }

    const char *program() const { return m_argv.front(); }
    char *const *argv() const { return m_argv.data(); }

private:
    std::vector<QByteArray> m_words;
    std::vector<char *> m_argv;
};

}  // namespace tolvex::bench
