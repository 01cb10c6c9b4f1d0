; The earlier driver packages that this setup replaces: the path of each one's
; uninstall key under HKEY_LOCAL_MACHINE, as the 32-bit remover sees it (the old
; packages were 32-bit setups, so on 64-bit Windows their keys live in the 32-bit
; registry view). Before it installs anything, the setup runs Kestrune.exe once per
; key, in this order, and copies what it prints into the install log. A key that
; is not there is skipped by the remover without a word.
;
; To replace another package, add a line here (docs/packaging.md).
!macro ZR_LEGACY_PACKAGES
  !insertmacro ZR_LEGACY_PACKAGE "SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Korvane RP1210 Drivers"
  !insertmacro ZR_LEGACY_PACKAGE "SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Korvane Dravik RP1210 Driver"
!macroend
