#!/usr/bin/python3
"""A plain GTK window that covers others and takes the focus when it maps, as the presenter's
other programs do; it stays until killed."""
import gi

gi.require_version('Gtk', '3.0')
from gi.repository import Gtk  # noqa: E402

window = Gtk.Window(title='Cover')
window.set_default_size(900, 700)
window.connect('destroy', Gtk.main_quit)
window.show_all()
Gtk.main()
