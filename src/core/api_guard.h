// The guard of every export: no exception may cross the public interface,
// so each export runs its body through no_throw, and an exception that
// escapes the body becomes the failure value (-1 unless another is given).
#pragma once

template <typename R, typename Fn>
R no_throw(R failure, Fn &&body) noexcept {
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

template <typename Fn>
int no_throw(Fn &&body) noexcept {
    return no_throw(-1, body);
}
