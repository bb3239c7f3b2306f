#pragma once
// Test access to the posix splash: how many progress messages would have been posted.
namespace kestrova {
long postedSplashMessages();
}
