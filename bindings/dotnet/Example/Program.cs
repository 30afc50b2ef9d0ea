// A complete host in C#: identifies a second-generation LG, powers the card in its slot, selects
// the card's application, asks the card for a challenge and powers it off, with the async calls
// a window's handler would use (here in a console, the same code).
//
//   LgdriverExample PORT [AID]      PORT: COM3 on Windows, /dev/ttyUSB0 on Linux
//
// The library's trace of every exchange goes to standard error here, each line starting with
// "lg: " and its port; the host's own results go to standard output, each starting with
// "host: ". Exit code: 0 success, 1 refused by the device or the card, 2 no usable answer,
// 64 usage.
using System;
using System.Globalization;
using System.Threading.Tasks;
using Lgdriver;

internal static class Program
{
    private static async Task<int> Main(string[] args)
    {
        if (args.Length < 1 || args.Length > 2)
        {
            Console.Error.WriteLine("usage: LgdriverExample PORT [AID]");
            return 64;
        }
        byte[]? aid = ParseHex(args.Length == 2 ? args[1] : "F04C4753494D01");
        if (aid == null || aid.Length > 16)
        {
            Console.Error.WriteLine("host: the AID is 1 to 16 bytes of hex");
            return 64;
        }

        Library.Trace = line => Console.Error.WriteLine("lg: {0} {1}", line.Port, line.Text);
        try
        {
            await using var device = new Device(args[0], 2);

            // Who is there. (The working key is fetched first by the library itself.)
            Identity id = await device.IdentifyAsync();
            Console.WriteLine("host: device {0}, firmware {1}, state {2}", Spaced(id.Identifier),
                              id.Firmware, id.State);

            // The card, with the port kept open from one card command to the next.
            device.KeepOpen = true;
            Console.WriteLine("host: ATR {0}", Spaced(await device.PowerOnAsync()));

            // SELECT the application by its name, then GET CHALLENGE of 8 bytes.
            byte[] select = [0x00, 0xA4, 0x04, 0x00, (byte)aid.Length, .. aid];
            byte[] challenge = [0x00, 0x84, 0x00, 0x00, 0x08];
            foreach (byte[] apdu in new[] { select, challenge })
            {
                ApduResponse response = await device.ApduAsync(apdu);
                Console.WriteLine("host: > {0}", Spaced(apdu));
                Console.WriteLine("host: < {0}{1}SW {2:X4}", Spaced(response.Data),
                                  response.Data.Length != 0 ? " " : "", response.Sw);
                // The card answered, but not 9000: its refusal.
                if (response.Sw != 0x9000) return 1;
            }

            await device.PowerOffAsync();
            Console.WriteLine("host: card powered off");
            return 0;  // disposing the device closes the port the card commands kept open
        }
        catch (DeviceRefusedException e)
        {
            Console.Error.WriteLine("host: refused: [{0:X4}] {1}", e.Code, e.Text);
            return 1;
        }
        catch (NoAnswerException e)
        {
            Console.Error.WriteLine("host: no usable answer: {0}{1}", e.Reason,
                                    e.OsError != 0 ? ": " + e.OsErrorText : "");
            return 2;
        }
    }

    private static string Spaced(byte[] bytes)
    {
        return BitConverter.ToString(bytes).Replace('-', ' ');
    }

    // "F04C4753494D01" into bytes, or null when it is not whole bytes of hex.
    private static byte[]? ParseHex(string text)
    {
        if (text.Length == 0 || text.Length % 2 != 0) return null;
        var bytes = new byte[text.Length / 2];
        for (int i = 0; i < bytes.Length; ++i)
        {
            if (!byte.TryParse(text.AsSpan(2 * i, 2), NumberStyles.AllowHexSpecifier, null,
                               out bytes[i]))
                return null;
        }
        return bytes;
    }
}
