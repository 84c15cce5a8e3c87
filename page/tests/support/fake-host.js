// Plays the host (and through it the desktop service) for browser tests. Installed with
// addInitScript before the page loads; it speaks the page channel: calls arrive as JSON text on
// window.webkit.messageHandlers.cuevane, answers go back through window.__cuevane.settle and
// service lines through window.__cuevane.emit.
export function installFakeHost(config) {
  const host = {
    calls: [],
    pending: [],
    violations: [],
    config: {
      targets: [],
      trusted: true,
      confirm: true,
      startLines: [],
      statusLines: [], // what the service tells when asked for its state (report_status)
      manual: [],
      dispatchResult: 'Sent the key.',
      // describe_input_permission's answer; none: the command is unknown, as on a host without it.
      permission: null,
      ...config,
    },
  };
  window.__fakeHost = host;
  document.addEventListener('securitypolicyviolation', (event) => {
    host.violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });

  const settleLater = (id, ok, value) => Promise.resolve().then(() => window.__cuevane.settle(id, ok, value));

  host.emit = (line) => window.__cuevane.emit('sidecar-output', typeof line === 'string' ? line : JSON.stringify(line));
  host.callsOf = (cmd) => host.calls.filter((call) => call.cmd === cmd);
  host.allInputs = () => host.callsOf('send_sidecar_input').map((call) => JSON.parse(call.args.input));
  // What the page sent besides the state request that follows every start.
  host.sentInputs = () => host.allInputs().filter((message) => message.type !== 'report_status');
  // Answers a pending call of `cmd` (test-controlled commands only), the oldest by default.
  host.answer = (cmd, ok, value, nth = 0) => {
    const index = host.pending.map((call, i) => (call.cmd === cmd ? i : -1)).filter((i) => i >= 0)[nth] ?? -1;
    if (index < 0) throw new Error(`no pending ${cmd}`);
    const [call] = host.pending.splice(index, 1);
    window.__cuevane.settle(call.id, ok, value);
    return call;
  };

  function respond(call) {
    const { cmd, id } = call;
    const c = host.config;
    if (c.manual.includes(cmd)) {
      host.pending.push(call);
      return;
    }
    switch (cmd) {
      case 'start_sidecar':
        // The service speaks at once: a page that subscribed late would miss these lines.
        for (const line of c.startLines) host.emit(line);
        settleLater(id, true, null);
        return;
      case 'list_presentation_targets': settleLater(id, true, c.targets); return;
      case 'check_accessibility_permission':
      case 'request_accessibility_permission': settleLater(id, true, c.trusted); return;
      case 'open_accessibility_settings': settleLater(id, true, null); return;
      case 'describe_input_permission':
        if (c.permission) settleLater(id, true, { ...c.permission, trusted: c.trusted });
        else settleLater(id, false, `Command ${cmd} not found`);
        return;
      case 'set_tray_status': settleLater(id, true, null); return;
      case 'send_sidecar_input':
        settleLater(id, true, null);
        if (JSON.parse(call.args.input).type === 'report_status') {
          Promise.resolve().then(() => { for (const line of c.statusLines) host.emit(line); });
        }
        return;
      case 'shutdown_sidecar': settleLater(id, true, null); return;
      case 'dispatch_slide_key': settleLater(id, true, c.dispatchResult); return;
      case 'dialog_confirm': settleLater(id, true, c.confirm); return;
      default: settleLater(id, false, `unknown command ${cmd}`);
    }
  }

  window.webkit = {
    messageHandlers: {
      cuevane: {
        postMessage(text) {
          const call = JSON.parse(text);
          host.calls.push(call);
          respond(call);
        },
      },
    },
  };
}
