### The program's own texts in English: windows, menus, the tray, the quit
### dialog, notifications and the names of new presets.

-app-name = Quenlo

common_app_name_short = { -app-name }

## Window titles

app_window_title_main = { -app-name }
app_window_title_settings = Settings
app_window_title_debug_traces = Debug traces
app_window_title_media_preview = Preview
app_window_title_popover = { -app-name }

## Application menu

app_menu_item_about_title = About { -app-name }
app_menu_item_settings_title = Settings…
app_menu_item_updates_title = Check for updates…
app_menu_item_files_history_title = Files history
app_menu_parent_edit_title = Edit
app_menu_parent_view_title = View
app_menu_parent_window_title = Window
app_menu_parent_help_title = Help

## Tray

tray_menu_item_show_main_window_title = Show { -app-name }
tray_menu_item_toggle_app_icon_title = Show app icon
tray_menu_item_quit_title = Quit { -app-name }

## Quit confirmation

terminate_veto_dialog_message = Files are still being processed. Quit and cancel them?
terminate_veto_dialog_confirm_button = Quit
terminate_veto_dialog_cancel_button = Keep working

## Notifications

media_notifications_completion_title = { $failed ->
    [0] Done
   *[other] Done with errors
}
media_notifications_completion_body = { $failed ->
    [0] { $completed ->
        [one] One file processed.
       *[other] { $completed } files processed.
    }
   *[other] { $completed } processed, { $failed } failed.
}

## Presets

media_presets_initial_reusable_display_name = Default
media_presets_new_reusable_display_name = New preset

## Deep links

deeplinks_confirm_trash_message = { $count ->
    [one] A link asks to compress one file and to move the original to the Trash.
   *[other] A link asks to compress { $count } files and to move the originals to the Trash.
}
deeplinks_confirm_directory_message = { $count ->
    [one] A link asks to compress one file into { $directory }.
   *[other] A link asks to compress { $count } files into { $directory }.
}
deeplinks_confirm_directory_and_trash_message = { $count ->
    [one] A link asks to compress one file into { $directory } and to move the original to the Trash.
   *[other] A link asks to compress { $count } files into { $directory } and to move the originals to the Trash.
}
deeplinks_confirm_detail = Go on only if you opened this link yourself.
deeplinks_confirm_button = Compress
deeplinks_confirm_cancel_button = Cancel
