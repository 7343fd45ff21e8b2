' 100 CreateObject + QueryCD + release of the control against 100 CreateObject of
' Scripting.Dictionary, in one run, best of five rounds; prints the ratio.
Option Explicit
Const N = 100
Dim round, i, t, c, bestControl, bestDictionary
bestControl = 1E9 : bestDictionary = 1E9
For round = 1 To 5
    t = Timer
    For i = 1 To N
        Set c = CreateObject("Tracklore.CDDB")
        c.DriveLetter = "Q"
        c.QueryCD
        Set c = Nothing
    Next
    t = Timer - t
    If t < bestControl Then bestControl = t
    t = Timer
    For i = 1 To N
        Set c = CreateObject("Scripting.Dictionary")
        Set c = Nothing
    Next
    t = Timer - t
    If t < bestDictionary Then bestDictionary = t
Next
WScript.Echo N & " x CreateObject(""Tracklore.CDDB"") + QueryCD + release: " & FormatNumber(bestControl * 1000, 1) & " ms"
WScript.Echo N & " x CreateObject(""Scripting.Dictionary"") + release:       " & FormatNumber(bestDictionary * 1000, 1) & " ms"
If bestDictionary > 0 Then WScript.Echo "ratio: " & FormatNumber(bestControl / bestDictionary, 2) & "x"
