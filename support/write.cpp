// SPDX-License-Identifier: BSD-2-Clause
#include "write.h"

#include "plain.h"

#include <cerrno>

#include <fcntl.h>

PLAIN_ROAD Wrote writeRest(int fd, const char *p, size_t n, ssize_t nWritten, bool fSignalled, size_t &stored)
{
    bool fGiveWay = false;
    stored = 0;
    for (;;) {
        // SIGUSR1 during the write: it may be blocked for good (a FIFO whose
        // reader stalled), so the rest is written only where it needs no wait.
        // A signal that came before the write lets the chunk be written.
        if (!fSignalled && stopped() && !fGiveWay) {
            fGiveWay = true;
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
        if (nWritten > 0) {
            stored += static_cast<size_t>(nWritten);
        } else if (nWritten < 0 && errno == EINTR) {
            // tried again below
        } else if (nWritten < 0 && fGiveWay && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return Wrote::Stopped;
        } else {
            // No progress and no error: errno holds nothing of this write.
            if (nWritten == 0)
                errno = EIO;
            return Wrote::Failed;
        }
        if (stored == n)
            return Wrote::Stored;
        fSignalled = stopped();
        nWritten = write(fd, p + stored, n - stored);
    }
}
