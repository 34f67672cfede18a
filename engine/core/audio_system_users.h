#pragma once
// The audio system is set up once per process and counted for each user.
// Setting it up and taking it down are safe against no other such call, so
// every engine's and every other hold's count goes through these, and through
// them the process-wide turn every library of ours shares
// (platform/audio_system): one turn at a time, waited for with no lock held, a
// bounded time, as the set-up and take-down themselves are.

#include <string>

namespace zendri {

// One user more, on the server the audio system is up on, or set up on the
// one the environment names when it is the first. False when it was not
// counted, with what the caller is told in `refusal`: the audio system's own
// error, "Device busy" when another user's turn or this set-up did not end in
// time, or that it cannot be reached again in this process. A `brief` user
// (a device query) pins no server: an engine naming another waits for it.
bool count_audio_system_user(std::string* refusal = nullptr, bool brief = false);
// That count given back (`brief` as it was counted); the last one takes the
// audio system down.
void release_audio_system_user(bool brief = false);

}  // namespace zendri
