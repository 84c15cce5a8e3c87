/* Prints a fresh xdg-activation token from the Wayland compositor, as a launcher hands one to the
 * program it starts (XDG_ACTIVATION_TOKEN), so a test can start a program the way a desktop does.
 * The token carries no input serial: wlroots grants such tokens; they stand for a plain launch. */
#include <stdio.h>
#include <string.h>

#include <wayland-client.h>

#include "xdg-activation-v1-client-protocol.h"

static struct xdg_activation_v1* activation;
static char token_text[256];

static void global(void* data, struct wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  (void)data;
  (void)version;
  if (strcmp(interface, xdg_activation_v1_interface.name) == 0) {
    activation = wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1);
  }
}

static void global_remove(void* data, struct wl_registry* registry, uint32_t name) {
  (void)data;
  (void)registry;
  (void)name;
}

static const struct wl_registry_listener registry_listener = {global, global_remove};

static void done(void* data, struct xdg_activation_token_v1* token, const char* text) {
  (void)data;
  (void)token;
  snprintf(token_text, sizeof token_text, "%s", text);
}

static const struct xdg_activation_token_v1_listener token_listener = {done};

int main(void) {
  struct wl_display* display = wl_display_connect(NULL);
  if (display == NULL) {
    fprintf(stderr, "wayland_activation_token: no Wayland display\n");
    return 1;
  }
  struct wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, NULL);
  wl_display_roundtrip(display);
  if (activation == NULL) {
    fprintf(stderr, "wayland_activation_token: the compositor offers no xdg_activation_v1\n");
    return 1;
  }
  struct xdg_activation_token_v1* token = xdg_activation_v1_get_activation_token(activation);
  xdg_activation_token_v1_add_listener(token, &token_listener, NULL);
  xdg_activation_token_v1_commit(token);
  while (token_text[0] == '\0' && wl_display_dispatch(display) >= 0) {
  }
  if (token_text[0] == '\0') return 1;
  puts(token_text);
  wl_display_disconnect(display);
  return 0;
}
