// SPDX-License-Identifier: GPL-2.0-or-later
// The host's table of calls: a table swapped in is the one in use until it ends, and the port
// backend's capabilities go through it.
#include "host/host_calls.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "host/privilege.h"

namespace adda {

namespace {

int raised = 0;
int dropped = 0;

HostCalls counting_capabilities() {
    HostCalls calls = system_host_calls();
    calls.raise_rawio = [] {
        ++raised;
        return ENOTSUP;
    };
    calls.drop_all_capabilities = [] {
        ++dropped;
        return 0;
    };
    return calls;
}

TEST(HostCalls, ASwappedTableIsInUseUntilItEndsAndTheOneBeforeComesBack) {
    EXPECT_EQ(&host_calls(), &system_host_calls());
    const HostCalls outer = system_host_calls();
    const HostCalls inner = system_host_calls();
    {
        const SwappedHostCalls first(outer);
        EXPECT_EQ(&host_calls(), &outer);
        {
            const SwappedHostCalls second(inner);
            EXPECT_EQ(&host_calls(), &inner);
        }
        EXPECT_EQ(&host_calls(), &outer);
    }
    EXPECT_EQ(&host_calls(), &system_host_calls());
}

// The port backend raises CAP_SYS_RAWIO for its ioperm call and drops every set after it,
// through the table in use: a test sees both, as root or not, and the process keeps its own.
// The kernel's table holds the process's own capability calls.
TEST(HostCalls, ThePortBackendsCapabilitiesAreTheTablesInUse) {
    EXPECT_EQ(system_host_calls().raise_rawio, &raise_rawio);
    EXPECT_EQ(system_host_calls().drop_all_capabilities, &drop_all_capabilities);
    EXPECT_EQ(system_host_calls().rawio_permitted, &rawio_permitted);
    const HostCalls counting = counting_capabilities();
    raised = dropped = 0;
    {
        const SwappedHostCalls swapped(counting);
        EXPECT_EQ(host_calls().raise_rawio(), ENOTSUP);
        EXPECT_EQ(host_calls().drop_all_capabilities(), 0);
    }
    EXPECT_EQ(raised, 1);
    EXPECT_EQ(dropped, 1);
}

}  // namespace

}  // namespace adda
