import flash.display.Loader;
import flash.display.Sprite;
import flash.display.StageAlign;
import flash.display.StageDisplayState;
import flash.display.StageScaleMode;
import flash.events.DataEvent;
import flash.events.Event;
import flash.events.IOErrorEvent;
import flash.events.SecurityErrorEvent;
import flash.events.TimerEvent;
import flash.net.URLLoader;
import flash.net.URLLoaderDataFormat;
import flash.net.URLRequest;
import flash.text.TextField;
import flash.utils.Timer;

/**
	The document class of the boot movie. The projector opens it on the launcher's boot address;
	it decides from its own address whether the launcher serves it, loads the game movie and, under
	the launcher, keeps the stage frame rate at the display's refresh rate.

	The movie is relinked after compiling so that this class, not Haxe's boot class, is the document
	class: `flash.Lib.current` is therefore never set, and everything here goes through `this`,
	`stage` and `loaderInfo`.
**/
@:keep
class VintroLan extends Sprite {
	var targetRate:Int = 60;
	// Set only under the launcher; from then on its being set is what tells launcher mode.
	var rateURL:String = null;
	var ratePoll:Timer = null;
	// At most one rate request in flight: a slow launcher must not pile requests up.
	var pending:URLLoader = null;

	public function new() {
		var gameOrigin:String = null;
		super();
		stage.align = StageAlign.TOP_LEFT;
		stage.scaleMode = StageScaleMode.NO_SCALE;

		var here:String = loaderInfo.url;
		var origin:String = here.substring(0, here.lastIndexOf("/"));
		gameOrigin = origin;
		var params:Dynamic = loaderInfo.parameters;

		// Only the launcher's own boot server sits at the root of a numbered 127.0.0.1 port; a copy
		// opened from a file, another host or a deeper path must not take over the display.
		if (params.nativeDisplay == "1" && ~/^http:\/\/127\.0\.0\.1:\d+$/.match(origin)) {
			stage.displayState = StageDisplayState.FULL_SCREEN_INTERACTIVE;
			// The game comes through the tunnel, never from the boot server's own port.
			gameOrigin = "http://127.0.0.1:18191";
			rateURL = origin + "/rate";
			applyRate(toNumber(params.hz));
			stage.addEventListener("vintroQueryDisplayRate", queryRate);
			stage.addEventListener("vintroRestoreDisplayRate", restoreRate);
			ratePoll = new Timer(5000, 0);
			ratePoll.addEventListener(TimerEvent.TIMER, readRate);
			ratePoll.start();
		}

		if (rateURL != null && params.fpsCheck == "1") {
			new FrameRateProbe(stage, function() loadGame(gameOrigin), function():Int return targetRate);
		} else {
			loadGame(gameOrigin);
		}
	}

	// ActionScript's Number(): a missing value is NaN, and text with trailing garbage is NaN too
	// (Std.parseFloat would read "120abc" as 120).
	static inline function toNumber(value:Dynamic):Float {
		return untyped __global__["Number"](value);
	}

	function loadGame(origin:String):Void {
		var loader = new Loader();
		addChild(loader);
		loader.contentLoaderInfo.addEventListener(IOErrorEvent.IO_ERROR, onError);
		loader.load(new URLRequest(origin + "/play.swf/lang=ru"));
	}

	// Whole rates from 10 to 1000 only; the launcher stores its measurements under the same rule.
	function applyRate(rate:Float):Void {
		if (rate >= 10 && rate <= 1000 && rate == Std.int(rate)) {
			targetRate = Std.int(rate);
			stage.frameRate = targetRate;
		}
	}

	// The dispatcher reads the answer right after dispatchEvent returns.
	function queryRate(event:DataEvent):Void {
		event.data = Std.string(targetRate);
	}

	// Deferred so that the game's own code, still on the stack, cannot overwrite the restored rate.
	function restoreRate(event:Event):Void {
		untyped __global__["flash.utils.setTimeout"](function() stage.frameRate = targetRate, 0);
	}

	function readRate(event:TimerEvent):Void {
		if (pending != null)
			return;
		pending = new URLLoader();
		pending.dataFormat = URLLoaderDataFormat.TEXT;
		pending.addEventListener(Event.COMPLETE, rateReceived);
		pending.addEventListener(IOErrorEvent.IO_ERROR, rateFailed);
		pending.addEventListener(SecurityErrorEvent.SECURITY_ERROR, rateFailed);
		pending.load(new URLRequest(rateURL));
	}

	// An unchanged report is not applied again, so a rate the game chose itself stays until the
	// display really changes or the game asks for a restore.
	function rateReceived(event:Event):Void {
		var rate = toNumber(pending.data);
		pending = null;
		if (rate != targetRate)
			applyRate(rate);
	}

	function rateFailed(event:Event):Void {
		pending = null;
	}

	function onError(event:IOErrorEvent):Void {
		var message = new TextField();
		message.textColor = 0xFFFFFF;
		message.width = 900;
		message.text = "Нет соединения с игровым сервером. Проверьте адрес и подключение к одной сети.";
		addChild(message);
	}
}
