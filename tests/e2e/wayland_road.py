"""The whole road on a Wayland desktop: the real host as a Wayland client under a headless Sway
(tests/support/sway-session, no X server), the watch over Bluetooth LE on the fake BlueZ and then
over a local relay with cuevane-watch, moving Evince's presentation mode, each step checked on the
screen. The host is not told Sway's IPC socket, so it runs as on a desktop that offers no window
list (GNOME, wlroots desktops other than Sway): the focused window alone is offered, its keys go
through the virtual keyboard, and only GTK can tell that Cuevane's own window is in front."""
import relay_road
from cuevane_e2e import sway
from cuevane_e2e.evince import EvinceDeck
from cuevane_e2e.processes import wait_until
from run_e2e import FRONTMOST_REFUSAL, check, step

APP_ID = "org.cuevane.Cuevane"
NOT_LISTED = "Presentation apps are not listed because this desktop does not let Cuevane see or switch app windows"


def prepare(world):
    relay_road.prepare(world)
    world.host_env["SWAYSOCK"] = None
    world.deck_type = EvinceDeck


@step("the window is a Wayland client that offers the focused window alone, and reads Ready")
def wayland_startup(w):
    page = w.host.page
    host_view = sway.view(w.host.window)
    check(host_view and host_view.get("app_id") == APP_ID and host_view.get("shell") == "xdg_shell",
          f"the window is no Wayland window of {APP_ID}: {host_view}")
    page.wait_log("Desktop service ready", timeout=30)
    page.select_target("automatic")
    section = page.wait_text(".target-section", "Automatic - Focused window")
    check(NOT_LISTED in section, f"the target section does not say why no app is listed: {section!r}")
    choices = page.js("Array.from(document.getElementById('presentation-target').options).map(o => o.value)")
    check(choices == ["automatic", "focused_window"], f"the selector offers {choices}")
    w.connect_watch()
    page.wait_text(".ready-card", "Ready to present", timeout=20)
    check(page.notice() is None, f"a notice shows next to the ready card: {page.notice()!r}")


def expect_shown(w, frame, colour):
    ack = w.send(frame)
    tag, _, command_id, _ = frame.split("|")
    check(ack == f"{tag}|A|{command_id}|E", f"{frame!r} was acknowledged {ack!r}")
    w.deck.wait_shows(colour, what=f"the show in {colour} after {frame!r}")


@step("over Bluetooth LE the watch moves the show, blacks it out and back, and hears each done")
def wayland_ble_moves(w):
    w.deck.focus()
    w.deck.wait_shows("red", what="the show on its first page")
    ack = w.send("CV2|C|s1|S")
    check(ack == "CV2|A|s1|E", f"start acknowledged {ack!r}")
    w.host.page.wait_log("Focused window cannot be started automatically")
    for frame, colour in (("PP1|C|n1|N", "lime"), ("CV2|C|b1|B", "black"), ("CV2|C|b2|B", "lime"),
                          ("PP1|C|n2|N", "blue"), ("PP1|C|p1|P", "lime")):
        expect_shown(w, frame, colour)
    w.host.page.wait_text(".status-list", "Previous slide")


@step("Cuevane's own window in front: the watch hears the command failed, no key goes anywhere")
def wayland_own_window_refused(w):
    page = w.host.page
    w.host.focus()
    ack = w.send("PP1|C|h1|N")
    check(ack == "PP1|A|h1|D", f"a command with Cuevane in front was acknowledged {ack!r}")
    page.wait_log(f"Dispatch failed: {FRONTMOST_REFUSAL}")
    check("Ready to present" in (page.ready_card() or ""), f"window after the refusal: {page.text('#app')!r}")
    w.deck.focus()
    w.deck.wait_shows("lime", what="the show still on the page it was on")
    expect_shown(w, "PP1|C|h2|N", "blue")


@step("over the relay the watch moves the show, hears why a command with Cuevane in front failed, "
      "and ends the show")
def wayland_relay(w):
    relay_road.relay_pairing_code(w)
    relay_road.relay_pair(w)
    watch = w.relay_watch
    w.deck.focus()
    status, answer, err = watch.call("send", "next")
    check(status == 0 and answer.get("status") == "executed", f"'next' over the relay: ({status}) {answer} {err}")
    w.deck.wait_shows("yellow", what="the last page after 'next'")

    w.host.focus()
    status, answer, err = watch.call("send", "prev")
    check(answer.get("status") == "failed" and FRONTMOST_REFUSAL in answer.get("message", ""),
          f"'prev' with Cuevane in front was answered ({status}) {answer} {err}")

    w.deck.focus()
    w.deck.wait_shows("yellow", what="the show still on its last page")
    status, answer, err = watch.call("send", "end")
    check(status == 0 and answer.get("status") == "executed", f"'end' over the relay: ({status}) {answer} {err}")
    wait_until(lambda: not w.deck.presenting(), 10, interval=0.1, what="Evince to leave its presentation mode")


STEPS = [wayland_startup, wayland_ble_moves, wayland_own_window_refused, wayland_relay]
