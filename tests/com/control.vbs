' The control from VBScript: created by name, its surface, and a Connect with no disc.
' Prints one line a check and ends with exit code 1 when any failed.
Option Explicit
Dim failures : failures = 0

Sub Check(name, ok)
    If ok Then
        WScript.Echo "ok   " & name
    Else
        WScript.Echo "FAIL " & name
        failures = failures + 1
    End If
End Sub

Dim c : Set c = CreateObject("Tracklore.CDDB")
Check "a new control has an empty DriveLetter", c.DriveLetter = ""
c.DriveLetter = "e:\"
Check "DriveLetter keeps the first character", c.DriveLetter = "e"
Dim letter : letter = "EF"
c.DriveLetter = letter
Check "DriveLetter put by reference leaves the variable", letter = "EF" And c.DriveLetter = "E"
Check "GetTrackCount before any lookup is 0", c.GetTrackCount() = 0
Check "GetTrackName before any lookup is Empty", IsEmpty(c.GetTrackName(0))
Check "GetTrackName(-1) is Empty", IsEmpty(c.GetTrackName(-1))
' A script's variables, as the guide's samples pass them (Variants of any integer type).
Dim i
For i = 0 To 1
    Check "GetTrackName takes a loop variable (" & i & ")", IsEmpty(c.GetTrackName(i))
Next
c.DriveLetter = "Q"
Check "QueryCD on a drive that is not there", c.QueryCD() = "Drive not ready. Try again."
Check "Connect with no disc is False", c.Connect(0) = False

' The message box of the drive-not-ready path, answered by the unattended setting.
Dim shell : Set shell = CreateObject("WScript.Shell")
Dim log : log = Mid(shell.Environment("PROCESS")("TRACKLORE_MESSAGEBOX"), 6)
Dim fso : Set fso = CreateObject("Scripting.FileSystemObject")
Dim text : text = ""
If fso.FileExists(log) Then text = fso.OpenTextFile(log).ReadAll()
Check "the message box said the drive is not ready", InStr(text, "Drive not ready. Try again.") > 0
c.About
text = fso.OpenTextFile(log).ReadAll()
Check "About shows the version and the date", InStr(text, "Version 1.0.0\r\nJune 24, 2000") > 0

Set c = Nothing
If failures > 0 Then WScript.Quit 1
WScript.Echo "all passed"
