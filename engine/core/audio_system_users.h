#pragma once
// The audio system is set up once per process and counted for each user.
// Setting it up and taking it down are safe against no other such call, so
// every engine's and every other hold's count goes through these, one turn at
// a time (waited for with no lock held, a bounded time).

namespace zendri {

// One user more, set up when it is the first (false: it was not, because the
// audio system refused or, with `busy` set, another user's turn did not end
// in time).
bool count_audio_system_user(bool* busy = nullptr);
// That count given back; the last one takes the audio system down.
void release_audio_system_user();

}  // namespace zendri
