// "qhcbackground" dims the search window while a dialog is up.
#pragma once

class QWidget;

// Puts the background over the search window (where it now is) and shows it.
void ShowBackground();
void HideBackground();
// Dialogs start at their parent's top-left corner, above other windows; the window manager
// centres them right after.
void PlaceOverParentOnTop(QWidget* window);
