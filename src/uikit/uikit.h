#pragma once
// The interface kit in one include: the custom controls, views and windows
// every screen is built from, the colours, images and strings they use, and
// the application's modal alert.
#include "uikit/auto_hide.h"         // ViewAutoHideHandler
#include "uikit/backgrounds.h"       // drawn backgrounds and lines
#include "uikit/colors.h"            // color::brandBlue() ..., color::fromHex()
#include "uikit/custom_button.h"     // CustomButton, CustombuttonCell
#include "uikit/dropdown.h"          // CustomDropdown, DeviceMenuView, MediaMenuView, DropdownMenuButton
#include "uikit/image_asset.h"       // ImageAsset, requireAssetImage(), tinted(), resized()
#include "uikit/kit.h"               // loadUikitFonts(), menuFont()
#include "uikit/link_field.h"        // LinkField
#include "uikit/localized.h"         // localized(), addLocalizedStrings()
#include "uikit/menu.h"              // Menu, DropdownMenuItem, MenuContentView, registerMenuContent()
#include "uikit/modal_alert.h"       // runModalAlert()
#include "uikit/progress_overlay.h"  // Progress
#include "uikit/small_controls.h"    // SpinnableButton, CustomSlider, ToolbarOption, TappableView, VideoOptionsCell
#include "uikit/small_views.h"       // LayerBackedView, PageControl, ColoredProgress, ... and view:: shims
#include "uikit/tab_control.h"       // CustomTabControl, CustomTabItem
#include "uikit/text_fields.h"       // FileNameField, Hyperlink, ToggleTextField, PlaceHolderTextView, ...
#include "uikit/windows.h"           // AppWindow, EventIgnorableWindow/View, MovableWindow, MoveableView
