// The data-folder lock within one process; tests/app/console_test.cpp starts a real second copy.
#include "app/instance_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/test_support.h"

namespace kestrel::test {
namespace {

using app::DataFolderLock;

TEST(DataFolderLock, OneHolderAtATimeUntilItIsReleased) {
    TempDir dir;
    fs::path folder = dir.path() / "velmo-kestrel";  // created by the first acquisition
    auto first = DataFolderLock::try_acquire(folder);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->path(), folder / app::LOCK_FILE);
    EXPECT_FALSE(DataFolderLock::try_acquire(folder)) << "a second open of the folder must be refused";

    // Moving hands the lock on: the moved-from object releases nothing.
    DataFolderLock moved = std::move(*first);
    first.reset();
    EXPECT_FALSE(DataFolderLock::try_acquire(folder));

    { DataFolderLock gone = std::move(moved); }
    EXPECT_TRUE(DataFolderLock::try_acquire(folder)) << "released when its holder goes";
}

TEST(DataFolderLock, AFileLeftByACrashedCopyLocksNothing) {
    TempDir dir;
    write_text(dir.path() / app::LOCK_FILE, "4242\n");
    auto lock = DataFolderLock::try_acquire(dir.path());
    ASSERT_TRUE(lock);
    EXPECT_EQ(read_text(lock->path()), std::to_string(::getpid()) + "\n");
}

TEST(DataFolderLock, AFolderThatCannotHoldTheFileIsAnError) {
    TempDir dir;
    write_text(dir.path() / "file", "x");
    EXPECT_ANY_THROW(DataFolderLock::try_acquire(dir.path() / "file"));
}

}  // namespace
}  // namespace kestrel::test
