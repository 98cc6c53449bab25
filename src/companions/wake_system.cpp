/*
 * Gathers what two D-Bus connections and a signalfd say into one queue, which next() hands out one
 * happening at a time. onSignal() fills the queue while sd_bus_process() runs, readSignals() adds
 * ended children and ending signals, and watchBuses() opens a lost bus again once its pause is
 * over. A change of session sets a flag in the callback, and next() does the lookup later. The
 * constructor blocks the signals before it makes the signalfd, and a child started here undoes
 * that before its own work begins.
 */
#include "companions/wake_system.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <iterator>
#include <string_view>

#include "run.h"

namespace wake {

namespace {

// Every screen saver that says so on the session bus: the name it owns,
// the interface of its ActiveChanged, is the same.
constexpr std::array<const char*, 5> screenSavers = {
    "org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver", "org.cinnamon.ScreenSaver",
    "org.mate.ScreenSaver", "org.xfce.ScreenSaver"};

constexpr const char* logind = "org.freedesktop.login1";
constexpr const char* managerPath = "/org/freedesktop/login1";
constexpr const char* managerInterface = "org.freedesktop.login1.Manager";
constexpr const char* userInterface = "org.freedesktop.login1.User";
constexpr const char* sessionInterface = "org.freedesktop.login1.Session";
constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";

// A bus that went away, or never came, is tried again after a pause that
// doubles up to a minute: a machine without one costs a try a minute.
constexpr auto firstPause = std::chrono::seconds(1);
constexpr auto longestPause = std::chrono::seconds(60);

// Takes both signs: sd-bus returns a negative errno where system calls leave a positive one, so -2
// and 2 give the same text.
std::string errorText(int error)
{
    return std::strerror(error < 0 ? -error : error);
}

std::string seconds(Clock::duration pause)
{
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(pause).count()) + " s";
}

}  // namespace

// One bus: its connection, the matches that keep it, and when it is to be
// tried again.
struct Connection {
    explicit Connection(bool systemBus) : system(systemBus) {}
    bool system = false;
    sd_bus* bus = nullptr;
    std::vector<sd_bus_slot*> slots;
    // Matches on the user and the session, kept apart from the lasting ones because
    // lookUpSession() replaces them while the connection stays open. The system bus alone fills
    // them.
    std::vector<sd_bus_slot*> sessionSlots;
    Clock::time_point retryAt{};
    Clock::duration pause = firstPause;
    // Set once the loss has been told, so that the retries that fail after it stay quiet; open()
    // clears it when the bus is there.
    bool toldMissing = false;
    bool everOpen = false;

    [[nodiscard]] std::string name() const { return system ? "the system bus" : "the session bus"; }

    // Giving a slot back removes its match, so onSignal() is no longer called for it.
    static void drop(std::vector<sd_bus_slot*>& slots)
    {
        for (sd_bus_slot* slot : slots) {
            sd_bus_slot_unref(slot);
        }
        slots.clear();
    }

    // The slots go before the bus, as each holds a reference that would keep the connection alive.
    // Closing twice does no harm: the lists are then empty and the pointer is null.
    void close()
    {
        drop(sessionSlots);
        drop(slots);
        if (bus != nullptr) {
            sd_bus_flush_close_unref(bus);
            bus = nullptr;
        }
    }
};

struct Listener::State {
    int signals = -1;
    sigset_t blocked{};
    // The signal mask from before the constructor. The destructor puts it back, and each child
    // gets it through asAProgram().
    sigset_t before{};
    Connection system{true};
    Connection session{false};
    std::deque<Happening> queue;
    std::string sessionPath;  // the user's graphical session, as logind names it
    // Kept when a lookup fails or the bus goes away, so that the next lookup can still set the
    // match on this user's Display.
    std::string userPath;
    // Set in onSignal() and readChanged(), and acted on in next(): the lookup makes blocking calls
    // on the same bus and drops slots, which is no work for a callback that runs from one of them.
    bool resolve = false;     // the session is to be looked up again
    bool toldNoSession = false;

    void heard(Heard what, std::string from)
    {
        Happening happening;
        happening.kind = Happening::Kind::heard;
        happening.heard = what;
        happening.from = std::move(from);
        queue.push_back(std::move(happening));
    }

    void notice(std::string text, bool problem = false)
    {
        Happening happening;
        happening.kind = Happening::Kind::notice;
        happening.text = std::move(text);
        happening.problem = problem;
        queue.push_back(std::move(happening));
    }

    bool open(Connection& connection);
    void lookUpSession();
    void dropped(Connection& connection, int error);

    // The parts of a wait, in Listener::next's order.
    void takeWhatTheBusesHold();
    Clock::time_point watchBuses(Clock::time_point until, std::array<pollfd, 3>& watched,
                                 nfds_t& count);
    void readSignals();
};

namespace {

// The last part of an object path, for messages: /org/freedesktop/login1/session/_32 gives _32,
// and a path without a slash comes back whole.
std::string shortSession(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    return std::string{slash == std::string_view::npos ? path : path.substr(slash + 1)};
}

// A signal whose fields sd-bus cannot read is told, not taken as silence.
// cppcheck-suppress constParameter ; its notice is queued in it
int unread(Listener::State& state, std::string_view interface, std::string_view member, int error)
{
    state.notice("cannot read " + std::string{interface} + "'s " + std::string{member} + " (" +
                     errorText(error) + "): it is left unheard",
                 true);
    return 0;
}

// The changed properties of a PropertiesChanged signal; false when sd-bus
// could not read them (`error` then says why).
bool readChanged(sd_bus_message* message, Listener::State& state, std::string_view path, int& error)
{
    // The body is an interface name, then an array of name and value pairs, then a list of
    // invalidated names. The first two are read, in that order; the third is left, since nothing
    // here needs it.
    const char* changed = nullptr;
    if ((error = sd_bus_message_read(message, "s", &changed)) < 0 ||
        (error = sd_bus_message_enter_container(message, 'a', "{sv}")) < 0) {
        return false;
    }
    // Positive for an entry, 0 at the end of the array and negative for a failure. The last two
    // both leave the loop, and the return after it tells them apart.
    while ((error = sd_bus_message_enter_container(message, 'e', "sv")) > 0) {
        const char* property = nullptr;
        if ((error = sd_bus_message_read(message, "s", &property)) < 0) {
            return false;
        }
        int flag = 0;
        // The interface is checked along with the property, since a property name means something
        // within its interface alone.
        if (std::string_view{changed} == sessionInterface && std::string_view{property} == "LockedHint") {
            if ((error = sd_bus_message_read(message, "v", "b", &flag)) < 0) {
                return false;
            }
            state.heard(flag != 0 ? Heard::lock : Heard::unlock,
                        "logind's LockedHint of session " + shortSession(path) + " turning " +
                            (flag != 0 ? "true" : "false"));
        } else {
            if (std::string_view{changed} == userInterface && std::string_view{property} == "Display") {
                state.resolve = true;
            }
            // A value that is not wanted must still be passed over: sd-bus refuses to leave an
            // entry that has not been read to its end.
            if ((error = sd_bus_message_skip(message, "v")) < 0) {
                return false;
            }
        }
        if ((error = sd_bus_message_exit_container(message)) < 0) {
            return false;
        }
    }
    return error >= 0;
}

// What a signal says, read into the listener's queue; the loop that called
// sd_bus_process then takes it from there.
int onSignal(sd_bus_message* message, void* userdata, sd_bus_error* /*error*/)
{
    // The pointer given to addMatch(). The State must therefore outlive the matches, which the
    // destructor sees to by closing both buses first.
    auto& state = *static_cast<Listener::State*>(userdata);
    // sd-bus gives a null pointer for a field the message lacks, and a string_view must not be
    // made from one. An empty view matches none of the names below.
    const auto text = [](const char* field) { return std::string_view{field != nullptr ? field : ""}; };
    const std::string_view interface = text(sd_bus_message_get_interface(message));
    const std::string_view member = text(sd_bus_message_get_member(message));
    const std::string_view path = text(sd_bus_message_get_path(message));
    int flag = 0;
    // logind sends this signal twice for one sleep: with true before it and with false after it.
    // The false is the wake.
    if (interface == managerInterface && member == "PrepareForSleep") {
        if (const int error = sd_bus_message_read(message, "b", &flag); error < 0) {
            return unread(state, interface, member, error);
        }
        state.heard(flag != 0 ? Heard::sleep : Heard::wake,
                    std::string{"logind's PrepareForSleep("} + (flag != 0 ? "true" : "false") + ")");
    } else if (interface == managerInterface) {
        // SessionNew, SessionRemoved: the user's graphical session may be
        // another one now.
        state.resolve = true;
    } else if (interface == sessionInterface && (member == "Lock" || member == "Unlock")) {
        state.heard(member == "Lock" ? Heard::lock : Heard::unlock,
                    "logind's " + std::string{member} + " of session " + shortSession(path));
    } else if (interface == propertiesInterface) {
        if (int error = 0; !readChanged(message, state, path, error)) {
            return unread(state, interface, member, error);
        }
    } else if (member == "ActiveChanged") {
        if (const int error = sd_bus_message_read(message, "b", &flag); error < 0) {
            return unread(state, interface, member, error);
        }
        // The branch tests the member alone, as the five screen savers differ in the interface;
        // the match rules already limit which of them get here.
        state.heard(flag != 0 ? Heard::lock : Heard::unlock,
                    std::string{interface} + "'s ActiveChanged(" + (flag != 0 ? "true" : "false") + ")");
    }
    // 0 leaves the message to the other matches that may fit it; another value would tell sd-bus
    // that it has been dealt with.
    return 0;
}

int addMatch(sd_bus* bus, std::vector<sd_bus_slot*>& slots, const std::string& rule, void* state)
{
    // Asking for the slot ties the match to it: the match lasts until drop() gives the slot back.
    // A failed call yields no slot, so nothing is stored and the negative errno goes to the
    // caller.
    sd_bus_slot* slot = nullptr;
    const int result = sd_bus_add_match(bus, &slot, rule.c_str(), onSignal, state);
    if (result >= 0) {
        slots.push_back(slot);
    }
    return result;
}

std::string signalRule(std::string_view sender, std::string_view path, std::string_view interface,
                       std::string_view member)
{
    // An empty path or member leaves its key out, and the rule then fits any value of it. The
    // screen savers are matched so: sender, interface and member are fixed, and the object path
    // may be whatever each of them uses.
    std::string rule = "type='signal',sender='" + std::string{sender} + "',interface='" +
                       std::string{interface} + "'";
    if (!path.empty()) {
        rule += ",path='" + std::string{path} + "'";
    }
    if (!member.empty()) {
        rule += ",member='" + std::string{member} + "'";
    }
    return rule;
}

}  // namespace

bool Listener::State::open(Connection& connection)
{
    // One result runs through the opening and the matches: after the first failure no more matches
    // are tried, and the bus counts as not opened. A bus is thus listened to with its whole set of
    // lasting matches or closed again.
    const int opened = connection.system ? sd_bus_open_system(&connection.bus)
                                         : sd_bus_open_user(&connection.bus);
    int result = opened;
    if (result >= 0 && connection.system) {
        for (const char* member : {"PrepareForSleep", "SessionNew", "SessionRemoved"}) {
            if (result >= 0) {
                result = addMatch(connection.bus, connection.slots,
                                  signalRule(logind, managerPath, managerInterface, member), this);
            }
        }
    } else if (result >= 0) {
        for (const char* saver : screenSavers) {
            if (result >= 0) {
                result = addMatch(connection.bus, connection.slots,
                                  signalRule(saver, "", saver, "ActiveChanged"), this);
            }
        }
    }
    if (result < 0) {
        if (!connection.toldMissing) {
            notice("cannot listen on " + connection.name() + " (" + errorText(result) +
                   "): trying again in " + seconds(connection.pause) +
                   ", then less often, up to every " + seconds(longestPause),
                   true);
            connection.toldMissing = true;
        }
        // Also gives back the matches that did succeed. With bus null again, watchBuses() knows to
        // retry.
        connection.close();
        connection.retryAt = Clock::now() + connection.pause;
        // Doubled after it was used for retryAt, so the waits run 1, 2, 4, 8, 16 and 32 s, and
        // then 60 s, since 64 is over the longest.
        connection.pause = std::min<Clock::duration>(connection.pause * 2, longestPause);
        return false;
    }
    notice(std::string{connection.everOpen ? "back on " : "listening on "} + connection.name() +
           (connection.system ? " for logind's wake from sleep and the session's unlock"
                              : " for the screen savers' unlock"));
    connection.everOpen = true;
    connection.toldMissing = false;
    connection.pause = firstPause;
    if (connection.system) {
        // Done with the matches for SessionNew and SessionRemoved already in place: a session that
        // changes during the lookup leaves a signal, which asks for another lookup.
        lookUpSession();
    }
    return true;
}

void Listener::State::lookUpSession()
{
    // Cleared before the questions are asked, so that a change heard afterwards counts as a new
    // request.
    resolve = false;
    // Without this each lookup would add its matches to the old ones, and the lock of a session
    // that no longer counts would still be heard.
    Connection::drop(system.sessionSlots);
    sd_bus* bus = system.bus;
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C99 compound literal
    sd_bus_message* reply = nullptr;
    const char* path = nullptr;
    std::string found;
    // A service of the user's own is in no session: the session that
    // counts is the user's graphical one, which logind keeps as the user's
    // Display.
    if (sd_bus_call_method(bus, logind, managerPath, managerInterface, "GetUser", &error, &reply,
                           "u", std::uint32_t{getuid()}) >= 0 &&
        sd_bus_message_read(reply, "o", &path) >= 0) {
        // path points into the reply, so it is copied before the reply is released.
        userPath = path;
        sd_bus_message_unref(reply);
        // Back to null, so that the release further down does not free this reply a second time if
        // the next call brings none.
        reply = nullptr;
        // The Display property is a pair of session id and object path. With no graphical session
        // logind leaves the id empty but still fills in a path, so the id is what decides.
        const char* id = nullptr;
        if (sd_bus_get_property(bus, logind, userPath.c_str(), userInterface, "Display", &error, &reply,
                                "(so)") >= 0 &&
            sd_bus_message_read(reply, "(so)", &id, &path) >= 0 && id != nullptr && *id != '\0') {
            found = path;
        }
    }
    sd_bus_message_unref(reply);
    // The text belongs to the error and is copied before sd_bus_error_free() takes it away.
    const std::string why = sd_bus_error_is_set(&error) != 0 ? error.message : "";
    sd_bus_error_free(&error);
    // Set even when no session was found: a Display that changes later comes in through this match
    // and asks for a new lookup.
    if (!userPath.empty()) {
        addMatch(bus, system.sessionSlots,
                 signalRule(logind, userPath, propertiesInterface, "PropertiesChanged"), this);
    }
    if (found.empty()) {
        // Told at the first lookup that finds none and whenever a known session is gone, and not
        // again on each lookup between.
        if (!sessionPath.empty() || !toldNoSession) {
            toldNoSession = true;
            notice("logind names no graphical session of this user" +
                   (why.empty() ? std::string{} : " (" + why + ")") +
                   ": its unlock is listened for once there is one");
        }
        sessionPath.clear();
        return;
    }
    toldNoSession = false;
    if (found != sessionPath) {
        notice("the user's graphical session is logind's session " + shortSession(found));
    }
    sessionPath = found;
    for (const char* member : {"Lock", "Unlock"}) {
        addMatch(bus, system.sessionSlots, signalRule(logind, found, sessionInterface, member), this);
    }
    // arg0 is the first string of the signal, here the interface whose properties changed. It
    // keeps changes on the session object's other interfaces from coming in.
    addMatch(bus, system.sessionSlots,
             signalRule(logind, found, propertiesInterface, "PropertiesChanged") +
                 ",arg0='" + sessionInterface + "'",
             this);
    // An int and not a bool, since sd-bus writes a D-Bus boolean as an int. The state is asked for
    // after the matches are set, so a change that falls between the two is still heard as a
    // signal.
    int hint = 0;
    if (sd_bus_get_property_trivial(bus, logind, found.c_str(), sessionInterface, "LockedHint",
                                    nullptr, 'b', &hint) >= 0) {
        // Queued as a state and not as an unlock: an unlocked session found at the start is no
        // return to the machine, and the rules play for it only if a wake was waiting. If the
        // property cannot be read, nothing is queued and the rules keep the lock they had.
        Happening state;
        state.kind = Happening::Kind::lockState;
        state.locked = hint != 0;
        state.from = "logind's LockedHint of session " + shortSession(found) + " as it stands";
        queue.push_back(std::move(state));
    }
}

void Listener::State::dropped(Connection& connection, int error)
{
    notice(connection.name() + " went away (" + errorText(error) +
               "): waiting for it again, first in " + seconds(connection.pause),
           true);
    connection.close();
    // The notice above has told the loss, so a first retry that fails must not tell it again.
    connection.toldMissing = true;
    connection.retryAt = Clock::now() + connection.pause;
    connection.pause = std::min<Clock::duration>(connection.pause * 2, longestPause);
    if (connection.system) {
        // Forgotten so that the session is named again in a notice when the bus is back, even if
        // it is the same one.
        sessionPath.clear();
    }
}

Listener::Listener() : state_(std::make_unique<State>())
{
    State& state = *state_;
    sigemptyset(&state.blocked);
    for (const int number : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) {
        sigaddset(&state.blocked, number);
    }
    // Blocked before the signalfd is made: a signalfd delivers blocked signals, and an unblocked
    // SIGTERM would end the process by its default action instead of being read.
    sigprocmask(SIG_BLOCK, &state.blocked, &state.before);
    // Non-blocking, since readSignals() reads until nothing is left and would otherwise hang on
    // the last read. Close-on-exec keeps the descriptor out of the program that startProgram()
    // runs.
    state.signals = signalfd(-1, &state.blocked, SFD_CLOEXEC | SFD_NONBLOCK);
    // A bus that cannot be opened does not fail the constructor: the notice is queued and the
    // retry is set.
    state.open(state.system);
    state.open(state.session);
}

Listener::~Listener()
{
    state_->system.close();
    state_->session.close();
    if (state_->signals >= 0) {
        ::close(state_->signals);
    }
    // Last, after the signalfd is closed, so the signals go back to their usual way once nobody
    // reads them here.
    sigprocmask(SIG_SETMASK, &state_->before, nullptr);
}

void Listener::State::takeWhatTheBusesHold()
{
    for (Connection* connection : {&system, &session}) {
        while (connection->bus != nullptr) {
            // Positive means that something was done and more may be waiting, so it is called
            // again; 0 means that the bus has nothing left. After a failure dropped() has set bus
            // to null, which ends the loop.
            const int result = sd_bus_process(connection->bus, nullptr);
            if (result < 0) {
                dropped(*connection, result);
            } else if (result == 0) {
                break;
            }
        }
        // A bus that hung up says so by a local message first, then stays
        // closed.
        if (connection->bus != nullptr && sd_bus_is_open(connection->bus) <= 0) {
            dropped(*connection, -ECONNRESET);
        }
    }
}

// Opens a bus that is due again, and sets what the wait watches; returns
// when it is to end at the latest.
Clock::time_point Listener::State::watchBuses(Clock::time_point until,
                                              std::array<pollfd, 3>& watched, nfds_t& count)
{
    const Clock::time_point now = Clock::now();
    // Starts at the caller's limit and is brought forward by a retry that is due sooner or by a
    // timeout of sd-bus.
    Clock::time_point wakeAt = until;
    count = 0;
    // The signals are watched even with both buses away, so tonwake can still be ended while it
    // waits for them. With both there, all three places are used.
    watched[count++] = pollfd{signals, POLLIN, 0};
    for (Connection* connection : {&system, &session}) {
        if (connection->bus == nullptr) {
            if (now >= connection->retryAt) {
                open(*connection);
                wakeAt = now;  // what it said is told first
            } else {
                wakeAt = std::min(wakeAt, connection->retryAt);
            }
            continue;
        }
        const int fd = sd_bus_get_fd(connection->bus);
        // Asked anew before each wait, because it changes with the connection: room to write
        // matters while sd-bus still has something to send.
        const int events = sd_bus_get_events(connection->bus);
        std::uint64_t timeout = UINT64_MAX;
        const int asked = sd_bus_get_timeout(connection->bus, &timeout);
        if (fd < 0 || events < 0 || asked < 0) {
            dropped(*connection, fd < 0 ? fd : events < 0 ? events : asked);
            wakeAt = now;
            continue;
        }
        watched[count++] = pollfd{fd, static_cast<short>(events), 0};
        // The largest value means that sd-bus has no deadline. Otherwise it is a point in time and
        // not a length, so it can be compared with wakeAt directly.
        if (timeout != UINT64_MAX) {
            // sd-bus gives CLOCK_MONOTONIC, as the steady clock is here.
            const Clock::time_point at{std::chrono::microseconds(timeout)};
            wakeAt = std::min(wakeAt, at);
        }
    }
    return wakeAt;
}

// Queues each child that ended, and an ending signal before all else.
void Listener::State::readSignals()
{
    signalfd_siginfo info{};
    while (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGCHLD) {
            int status = 0;
            // Signals of one kind merge while they are pending: two children that end together may
            // leave one SIGCHLD. So waitpid() is repeated until it has no ended child left, and
            // each gets its own happening.
            for (pid_t child = 0; (child = waitpid(-1, &status, WNOHANG)) > 0;) {
                Happening done;
                done.kind = Happening::Kind::childDone;
                done.child = child;
                done.status = status;
                queue.push_back(done);
            }
            continue;
        }
        Happening ended;
        ended.kind = Happening::Kind::ended;
        // Gives the name without its start, TERM for SIGTERM, so SIG is put in front. The signals
        // that reach this line all have such a name.
        ended.text = sigabbrev_np(static_cast<int>(info.ssi_signo));
        ended.text.insert(0, "SIG");
        queue.push_front(ended);
    }
}

Happening Listener::next(Clock::time_point until)
{
    State& state = *state_;
    for (;;) {
        // What the buses already hold is taken before any wait.
        state.takeWhatTheBusesHold();
        // The lookup is followed by another round, since its blocking calls may have read signals
        // that sd-bus now holds and that poll() would not report.
        if (state.resolve && state.system.bus != nullptr) {
            state.lookUpSession();
            continue;
        }
        if (!state.queue.empty()) {
            Happening happening = std::move(state.queue.front());
            state.queue.pop_front();
            return happening;
        }
        std::array<pollfd, 3> watched{};
        nfds_t count = 0;
        const Clock::time_point wakeAt = state.watchBuses(until, watched, count);
        // A bus opened or lost in watchBuses() has queued its notice; going round again hands it
        // out without waiting, and also takes what a new bus already holds.
        if (!state.queue.empty()) {
            continue;
        }
        // Rounded up: with 0.4 ms left, poll() is given 1 and not 0, which would make the loop
        // spin until the time came. A time already past is negative and becomes 0 below.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - Clock::now()).count();
        const int waited = poll(watched.data(), count,
                                static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
        // An interrupted wait is no failure and goes on below. Another error would come back at
        // once in each round, so it is handed over as an end, and listen() stops as it does for a
        // signal.
        if (waited < 0 && errno != EINTR) {
            Happening ended;
            ended.kind = Happening::Kind::ended;
            ended.text = "a failed wait (" + errorText(errno) + ")";
            return ended;
        }
        // Called after each wait, whichever descriptor ended it; with no signal there the first
        // read fails and nothing is queued. The buses are left to the top of the loop.
        state.readSignals();
        if (!state.queue.empty()) {
            continue;
        }
        // A wait that ended early, for a retry or a timeout of sd-bus, goes round again; the
        // caller gets an empty answer when its own limit has passed.
        if (Clock::now() >= until) {
            return {};
        }
    }
}

namespace {

// A child starts as the programs start: the signals tonwake reads are
// theirs to meet again.
void asAProgram(const sigset_t& before)
{
    struct sigaction usual {};
    usual.sa_handler = SIG_DFL;
    sigemptyset(&usual.sa_mask);
    for (const int number : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) {
        sigaction(number, &usual, nullptr);
    }
    // A blocked signal stays blocked across fork() and execv(). Without this line the SIGTERM from
    // endChild() would stay pending in the child, and the wait for its end would not return.
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace

int Listener::startRotation(const VariantProfile& profile, std::string& why)
{
    // The child must not return from this function: it would go on as a second tonwake on copies
    // of the same bus connections.
    const pid_t child = fork();
    if (child == 0) {
        // The run itself, from the core this program links: it ends the
        // process, as the program's own run does.
        asAProgram(state_->before);
        run(profile);
    }
    // No child has the process id 0, so 0 is free to mean failure, with the reason in why.
    // startProgram() keeps to the same rule.
    if (child < 0) {
        why = "cannot start the rotation: fork: " + errorText(errno);
        return 0;
    }
    return child;
}

int Listener::startProgram(const std::string& program, const std::vector<std::string>& arguments,
                           std::string& why)
{
    // Built before the fork and made of pointers into the caller's strings, which stay valid until
    // execv() has copied them. Playing tonvale.bat gives four entries: the program's path, --play,
    // tonvale.bat and the closing null.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    // execv takes the strings as they are, and changes none of them.
    std::transform(arguments.begin(), arguments.end(), std::back_inserter(argv),
                   [](const std::string& argument) { return const_cast<char*>(argument.c_str()); });
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        asAProgram(state_->before);
        execv(program.c_str(), argv.data());
        // Reached when execv() fails, since it does not return otherwise. errno is read at once,
        // before another call can change it.
        const std::string failed = "tonwake: cannot run " + program + ": " + errorText(errno) + "\n";
        static_cast<void>(write(STDERR_FILENO, failed.data(), failed.size()));
        // Ends the child without the exit handlers and buffered output it inherited from tonwake.
        // 127 is what shells use for a command that cannot be run; childDone() then reports "ended
        // with status 127".
        _exit(127);
    }
    if (child < 0) {
        why = "cannot start " + program + ": fork: " + errorText(errno);
        return 0;
    }
    return child;
}

void Listener::endChild(int child)
{
    kill(child, SIGTERM);
    int status = 0;
    // Waits until the child is gone, however long it takes after SIGTERM. An interrupted wait is
    // repeated; another failure, such as there being no such child, ends the loop.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

std::string ownFolder()
{
    std::array<char, PATH_MAX> path{};
    // readlink() adds no closing null, so the length it returns marks the end of the path. Linux
    // keeps this link to the running program, whatever name it was started by.
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (length <= 0) {
        return {};
    }
    const std::string_view self{path.data(), static_cast<std::size_t>(length)};
    // Keeps the slash, so that a file name can be added directly: /usr/bin/tonwake gives
    // /usr/bin/. Without a slash, rfind() gives npos, which plus 1 is 0, and the result is empty.
    return std::string{self.substr(0, self.rfind('/') + 1)};
}

// An empty text means success, and childDone() tests for just that. Other results are worded to
// follow a subject: "ended with status 3", "was ended by SIGKILL".
std::string childFailure(int status)
{
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status) == 0 ? std::string{}
                                        : "ended with status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        // Null for a signal without a short name, such as a real-time one; its number is given
        // then.
        const char* name = sigabbrev_np(WTERMSIG(status));
        return std::string{"was ended by "} + (name != nullptr ? std::string{"SIG"} + name
                                                                : "signal " + std::to_string(WTERMSIG(status)));
    }
    return "ended";
}

}  // namespace wake
