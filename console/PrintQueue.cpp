#include "PrintQueue.h"

#include "EntryFormat.h"

#include <QtGlobal>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

struct PrintQueue::State {
    int fd = -1;
    qint64 limit = 0;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Item> items;
    qint64 queuedBytes = 0;
    qint64 inFlight = 0;   // counted items the thread has taken and not yet written
    qint64 notWritten = 0; // counted items left out
    int error = 0;
    bool ending = false;
    bool done = false; // the thread has stopped
};

namespace {

qint64 SizeOf(const PrintQueue::Item &item)
{
    return item.bytes.size() + item.note.size();
}

// Writes all of data, waiting for the descriptor as long as it takes, also
// when somebody else made it non-blocking; returns 0 or the errno of the failure.
int WriteAll(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size_t(size));
        if (written >= 0) {
            data += written;
            size -= written;
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return errno;
        pollfd ready = {fd, POLLOUT, 0};
        if (::poll(&ready, 1, -1) < 0 && errno != EINTR)
            return errno;
    }
    return 0;
}

void Run(const std::shared_ptr<PrintQueue::State> &state)
{
    EntryFormat::Clock clock;
    QByteArray out;
    std::deque<PrintQueue::Item> batch;
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->changed.wait(lock, [&] { return !state->items.empty() || state->ending; });
        if (state->items.empty())
            break;
        batch.swap(state->items);
        qint64 counted = 0;
        for (const PrintQueue::Item &item : batch)
            counted += item.counted ? 1 : 0;
        state->inFlight = counted;
        lock.unlock();

        // Written a part at a time, so that a slow reader does not make the
        // thread hold much more than the queue's limit in formatted lines.
        constexpr qsizetype Part = 256 * 1024;
        int error = 0;
        qint64 written = 0; // counted items written in full
        qint64 formatted = 0;
        qint64 bytes = 0;
        out.clear();
        for (auto item = batch.cbegin(); item != batch.cend() && error == 0; ++item) {
            if (item->kind == PrintQueue::Item::Kind::Text)
                out += item->bytes;
            else
                EntryFormat::AppendEntry(out, clock, item->entry, item->bytes, item->note);
            bytes += SizeOf(*item);
            formatted += item->counted ? 1 : 0;
            if (out.size() >= Part || item + 1 == batch.cend()) {
                error = WriteAll(state->fd, out.constData(), out.size());
                out.clear();
                if (error == 0)
                    written = formatted;
            }
        }
        batch.clear();
        if (out.capacity() > 4 * Part)
            out = QByteArray();

        lock.lock();
        state->queuedBytes -= bytes;
        state->inFlight = 0;
        if (error != 0) {
            // The descriptor takes nothing more: what waits is left out.
            state->error = error;
            state->notWritten += counted - written;
            for (const PrintQueue::Item &item : state->items)
                state->notWritten += item.counted ? 1 : 0;
            state->items.clear();
            state->queuedBytes = 0;
            break;
        }
        state->changed.notify_all();
    }
    state->done = true;
    state->changed.notify_all();
}

} // namespace

PrintQueue::PrintQueue(int fd, qint64 limit) : m_state(std::make_shared<State>())
{
    m_state->fd = fd;
    m_state->limit = limit;
    // The thread shares the state, so that one still blocked in a write at the
    // end outlives this object safely.
    std::thread(Run, m_state).detach();
}

PrintQueue::~PrintQueue()
{
    if (!m_finished)
        Finish(std::chrono::seconds(1));
}

bool PrintQueue::Push(Item item)
{
    const qint64 size = SizeOf(item);
    {
        std::lock_guard lock(m_state->mutex);
        State &s = *m_state;
        if (s.done || s.ending || s.error != 0 || s.queuedBytes + size > s.limit) {
            s.notWritten += item.counted ? 1 : 0;
            return false;
        }
        s.queuedBytes += size;
        s.items.push_back(std::move(item));
    }
    m_state->changed.notify_one();
    return true;
}

bool PrintQueue::PushText(const QByteArray &text)
{
    Item item;
    item.bytes = text;
    item.counted = false;
    return Push(std::move(item));
}

PrintQueue::Outcome PrintQueue::Finish(std::chrono::milliseconds wait)
{
    m_finished = true;
    std::unique_lock lock(m_state->mutex);
    State &s = *m_state;
    s.ending = true;
    s.changed.notify_all();
    Outcome outcome;
    outcome.timedOut = !s.changed.wait_for(lock, wait, [&] { return s.done; });
    outcome.error = s.error;
    outcome.notWritten = s.notWritten;
    if (outcome.timedOut) {
        outcome.notWritten += s.inFlight;
        for (const Item &item : s.items)
            outcome.notWritten += item.counted ? 1 : 0;
    }
    return outcome;
}
