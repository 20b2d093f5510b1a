// "qhcbackground" dims the search window while a dialog is up.
#pragma once

class QWidget;

// The dialog takes the background: it is put over the search window (where that now is) and
// shown. It stays up while any dialog that took it has not given it back. The dialogs holding it
// stay above it in the order they were opened, each over the one it was opened over.
void ShowBackground(QWidget* dialog);
// The dialog gives it back; the last one hides it. Dialogs give it back when they end, however
// they end, and may do so earlier (when their button is clicked). Once the dialog is gone, the
// dialog it was opened over is on top and has the focus again (the search window after the
// last one), unless the focus had gone to another program meanwhile.
void HideBackground(QWidget* dialog);
// Dialogs start at their parent's top-left corner, above other windows; the window manager
// centres them right after.
void PlaceOverParentOnTop(QWidget* window);
