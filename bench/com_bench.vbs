' Times the control from this script host, each measure apart, best of five rounds:
'   create:  NC x CreateObject + release of Tracklore.CDDB, and the same of
'            Scripting.Dictionary: both in-process servers found by ProgID, made the same
'            way from the same host (so of one bitness); prints the ratio.
'   QueryCD: NQ calls on one control made beforehand, the drive (argument 1) mapped by
'            the caller to a disc image: the table of contents read and the id worked out.
' Prints "name: milliseconds" lines for bench/com-bench. The counts are large because the
' host's Timer moves in steps of about 16 ms.
Option Explicit
Const NC = 2000, NQ = 500
Dim drive, round, i, t, c, q, bestControl, bestDictionary, bestQuery
drive = WScript.Arguments(0)
bestControl = 1E9 : bestDictionary = 1E9 : bestQuery = 1E9

' The first creation loads the module and its type library: not a creation's own cost.
Set c = CreateObject("Tracklore.CDDB") : Set c = Nothing
Set c = CreateObject("Scripting.Dictionary") : Set c = Nothing

For round = 1 To 5
    t = Timer
    For i = 1 To NC
        Set c = CreateObject("Tracklore.CDDB")
        Set c = Nothing
    Next
    t = Timer - t
    If t < bestControl Then bestControl = t
    t = Timer
    For i = 1 To NC
        Set c = CreateObject("Scripting.Dictionary")
        Set c = Nothing
    Next
    t = Timer - t
    If t < bestDictionary Then bestDictionary = t
Next

Set c = CreateObject("Tracklore.CDDB")
c.DriveLetter = drive
q = c.QueryCD
If Left(q, 4) <> "cddb" Then
    WScript.Echo "QueryCD of drive " & drive & " gave """ & q & """, not a query"
    WScript.Quit 1
End If
For round = 1 To 5
    t = Timer
    For i = 1 To NQ
        q = c.QueryCD
    Next
    t = Timer - t
    If t < bestQuery Then bestQuery = t
Next
Set c = Nothing

WScript.Echo "host: " & CreateObject("WScript.Shell").Environment("Process")("PROCESSOR_ARCHITECTURE")
WScript.Echo "counts: " & NC & " " & NQ
WScript.Echo "create control: " & FormatNumber(bestControl * 1000, 1, True, False, False)
WScript.Echo "create dictionary: " & FormatNumber(bestDictionary * 1000, 1, True, False, False)
WScript.Echo "querycd: " & FormatNumber(bestQuery * 1000, 1, True, False, False)
WScript.Echo "query: " & q
